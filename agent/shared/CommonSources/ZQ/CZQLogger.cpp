#include "CZQLogger.h"

#include "CZQLogFileChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

#include <utility>

namespace {

const std::pair<const char *, int> kLevels[] = {
    {"fatal", Poco::Message::PRIO_FATAL},
    {"critical", Poco::Message::PRIO_CRITICAL},
    {"error", Poco::Message::PRIO_ERROR},
    {"warning", Poco::Message::PRIO_WARNING},
    {"notice", Poco::Message::PRIO_NOTICE},
    {"information", Poco::Message::PRIO_INFORMATION},
    {"debug", Poco::Message::PRIO_DEBUG},
    {"trace", Poco::Message::PRIO_TRACE},
};

} // namespace

bool CZQLogger::init(const std::string &name, const std::string &path, const std::string &pattern)
{
    Poco::AutoPtr<Poco::FormattingChannel> formatting;
    try {
        Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(pattern));
        formatting = new Poco::FormattingChannel(formatter);
        Poco::AutoPtr<CZQLogFileChannel> file(new CZQLogFileChannel(path));
        formatting->setChannel(file);
        formatting->open();

        if (Poco::Logger::has(name)) {
            formatting->close();
            return false;
        }
        Poco::Logger::create(name, formatting, Poco::Message::PRIO_INFORMATION);
        mLogger = Poco::Logger::has(name);
        if (!mLogger)
            return false;
        mFormatter = formatter.get();
        mFileChannel = file.get();
        // Detached threads log until the process ends: the registry's
        // teardown at exit must not free the chain under them.
        formatting->duplicate();
        file->duplicate();
        return true;
    } catch (...) {
        if (formatting)
            formatting->close();
        return false;
    }
}

void CZQLogger::write(int priority, const std::string &text)
{
    if (!mLogger)
        return;
    try {
        if (mLogger->getLevel() >= priority && mLogger->getChannel())
            mLogger->log(Poco::Message(mLogger->name(), text, static_cast<Poco::Message::Priority>(priority)));
    } catch (...) {
        // A lost log line must never take the program down.
    }
}

void CZQLogger::fatal(const std::string &text) { write(Poco::Message::PRIO_FATAL, text); }
void CZQLogger::critical(const std::string &text) { write(Poco::Message::PRIO_CRITICAL, text); }
void CZQLogger::error(const std::string &text) { write(Poco::Message::PRIO_ERROR, text); }
void CZQLogger::warning(const std::string &text) { write(Poco::Message::PRIO_WARNING, text); }
void CZQLogger::notice(const std::string &text) { write(Poco::Message::PRIO_NOTICE, text); }
void CZQLogger::information(const std::string &text) { write(Poco::Message::PRIO_INFORMATION, text); }
void CZQLogger::debug(const std::string &text) { write(Poco::Message::PRIO_DEBUG, text); }
void CZQLogger::trace(const std::string &text) { write(Poco::Message::PRIO_TRACE, text); }

void CZQLogger::setLevel(const std::string &name)
{
    if (!mLogger)
        return;
    for (const auto &[levelName, value] : kLevels) {
        if (name == levelName) {
            mLogger->setLevel(value);
            return;
        }
    }
}
