// manager_server: the stand-in manager server as a program, for end-to-end
// tests and scripts/run-agent.sh.
//
//   manager_server make-pki DIR
//       writes a fresh test CA and server leaves into DIR (see TestPki.h)
//   manager_server --pki DIR [--leaf localhost|expired|selfsigned|wronghost]
//                  [--port N] [--port-file FILE] [--record-dir DIR]
//                  [--script FILE] [--settings FILE] [--path /velmomacserver/]
//                  [--update VARIANT --updater FILE] [--delivery NAME --delivery-file FILE]
//       serves until SIGTERM or SIGINT; the chosen port goes to FILE (written
//       whole, then renamed) and to standard output. --update answers one
//       UPDATEINFO and serves one UPDATEDATA package of that variant (see
//       UpdatePackages.h) around the updater FILE; --delivery answers one
//       DELIVERYINFO naming NAME and one DELIVERYFILE with FILE. Script
//       entries come first.
#include "ManagerServer.h"
#include "TestPki.h"
#include "UpdatePackages.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: manager_server make-pki DIR\n"
                 "       manager_server --pki DIR [--leaf NAME] [--port N] [--port-file FILE]\n"
                 "                      [--record-dir DIR] [--script FILE] [--settings FILE] [--path PATH]\n";
    return 2;
}

bool writePortFile(const std::string &path, uint16_t port)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << port << "\n";
        if (!out.good())
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "make-pki") {
        std::string error;
        if (!manager_server::makeTestPki(argv[2], error)) {
            std::cerr << "manager_server: " << error << "\n";
            return 1;
        }
        return 0;
    }

    manager_server::ManagerServer::Options options;
    std::string pki, leaf = "localhost", portFile, script, settings;
    std::string updateVariant, updaterFile, deliveryName, deliveryFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--pki")
            pki = value;
        else if (arg == "--leaf")
            leaf = value;
        else if (arg == "--port")
            options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
        else if (arg == "--port-file")
            portFile = value;
        else if (arg == "--record-dir")
            options.recordDir = value;
        else if (arg == "--script")
            script = value;
        else if (arg == "--settings")
            settings = value;
        else if (arg == "--path")
            options.path = value;
        else if (arg == "--update")
            updateVariant = value;
        else if (arg == "--updater")
            updaterFile = value;
        else if (arg == "--delivery")
            deliveryName = value;
        else if (arg == "--delivery-file")
            deliveryFile = value;
        else
            return usage();
    }
    if (pki.empty())
        return usage();
    options.certFile = pki + "/" + leaf + ".pem";
    options.keyFile = pki + "/" + leaf + ".key";
    if (!settings.empty()) {
        std::ifstream in(settings, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        if (!in) {
            std::cerr << "manager_server: cannot read " << settings << "\n";
            return 1;
        }
        options.settingsBody = content.str();
    }

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    manager_server::ManagerServer server(options);
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::cerr << "manager_server: cannot read " << script << "\n";
            return 1;
        }
        std::string line, error;
        while (std::getline(in, line)) {
            manager_server::ScriptEntry entry;
            if (manager_server::parseScriptLine(line, entry, error))
                server.enqueue(entry);
            else if (!error.empty()) {
                std::cerr << "manager_server: " << script << ": " << error << "\n";
                return 1;
            }
        }
    }
    auto readAll = [](const std::string &path, std::string &content) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        content = out.str();
        return static_cast<bool>(in);
    };
    if (!updateVariant.empty()) {
        std::string updater;
        if (!readAll(updaterFile, updater)) {
            std::cerr << "manager_server: cannot read " << updaterFile << "\n";
            return 1;
        }
        manager_server::ScriptEntry info{"UPDATEINFO", {}}, data{"UPDATEDATA", {}};
        data.reply.body = manager_server::makeUpdatePackage(updateVariant, updater);
        if (data.reply.body.empty()) {
            std::cerr << "manager_server: unknown update variant " << updateVariant << "\n";
            return 1;
        }
        server.enqueue(info);
        server.enqueue(data);
    }
    if (!deliveryName.empty()) {
        manager_server::ScriptEntry info{"DELIVERYINFO", {}}, data{"DELIVERYFILE", {}};
        info.reply.body = manager_server::deliveryInfoReply(deliveryName);
        if (!deliveryFile.empty() && !readAll(deliveryFile, data.reply.body)) {
            std::cerr << "manager_server: cannot read " << deliveryFile << "\n";
            return 1;
        }
        server.enqueue(info);
        server.enqueue(data);
    }
    std::string error;
    if (!server.start(error)) {
        std::cerr << "manager_server: " << error << "\n";
        return 1;
    }
    std::cout << "manager_server listening on https://" << options.host << ":" << server.port() << options.path
              << std::endl;
    if (!portFile.empty() && !writePortFile(portFile, server.port())) {
        std::cerr << "manager_server: cannot write " << portFile << "\n";
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
