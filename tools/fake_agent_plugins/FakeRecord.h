#pragma once
// Where a fake plug-in leaves its trace: one line per event, appended to
// <VELMO_SYSTEM_ROOT>/fake_plugins/<program>.log, so that a test can wait for
// it and read what the program was given.
#include <string>

std::string fakeSystemRoot();
void fakeRecord(const std::string &program, const std::string &line);
