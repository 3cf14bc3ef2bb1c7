#include "jox_monitor_wire.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

namespace jox_service::monitor_wire {

namespace {

std::string word_packet(const char *word)
{
    std::string p;
    mirn_packet<std::string>::push(p, std::string(word));
    return p;
}

} // namespace

std::string start_packet(const std::map<std::string, std::string> &options, const std::string &name,
                         const std::string &line)
{
    std::string p;
    mirn_packet<std::map<std::string, std::string>>::push(p, options);
    mirn_packet<bool>::push(p, true);
    mirn_packet<std::string>::push(p, name);
    mirn_packet<std::string>::push(p, line);
    mirn_packet<std::string>::push(p, std::string("start"));
    return p;
}

std::string lock_packet()
{
    return word_packet("lock");
}

std::string ping_packet()
{
    return word_packet("ping");
}

std::string command_line(const std::string &program_path, const std::string &arguments)
{
    return "\"" + program_path + "\" " + arguments;
}

start_request parse_start(std::string packet)
{
    std::string word;
    mirn_packet<std::string>::pop(packet, word);
    if (word != "start")
        throw mirn::exception::function("parse_start");
    start_request out;
    mirn_packet<std::string>::pop(packet, out.command_line);
    mirn_packet<std::string>::pop(packet, out.name);
    mirn_packet<bool>::pop(packet, out.flag);
    mirn_packet<std::map<std::string, std::string>>::pop(packet, out.options);
    return out;
}

std::string stopped_packet(const stopped_report &report)
{
    std::string p;
    mirn_packet<std::string>::push(p, report.message);
    mirn_packet<int>::push(p, report.exit_code);
    mirn_packet<std::string>::push(p, report.name);
    mirn_packet<int>::push(p, int(report.session));
    mirn_packet<std::string>::push(p, std::string("stopped"));
    return p;
}

void pop_stopped_rest(std::string rest, std::string &name, int &exit_code, std::string &message)
{
    mirn_packet<std::string>::pop(rest, name);
    mirn_packet<int>::pop(rest, exit_code);
    mirn_packet<std::string>::pop(rest, message);
}

void pop_command_session(std::string &packet, std::string &command, long &session)
{
    int value = 0;
    mirn_packet<std::string>::pop(packet, command);
    mirn_packet<int>::pop(packet, value);
    session = value;
}

} // namespace jox_service::monitor_wire
