#include "UninstallNetSender.h"

#include "CYNX2NetSender.h"

#include <atomic>

namespace uninstall {

namespace {

std::atomic<int64_t> gTimeoutMs{0};

// The daemon's client with the notice's own header fields in place of the
// daemon's set.
class NoticeSender : public ::CYNX2NetSender
{
public:
    NoticeSender(const std::string &url, const std::string &type, const std::string *body, CYNX2NetRequestHead head)
        : ::CYNX2NetSender(url, type, body ? body->data() : nullptr, body ? static_cast<int64_t>(body->size()) : 0),
          mHead(std::move(head))
    {
    }
    void moreHTTPHeader(CYNX2NetRequestHead &head) override { head = mHead; }

private:
    CYNX2NetRequestHead mHead;
};

} // namespace

bool CYNX2NetSender::sendSystemIdentifies(const std::string &url, const std::string &requestType,
                                          const std::string &computerId, const std::string &agentId,
                                          const std::string &agentVersion, const std::optional<std::string> &osName,
                                          const std::optional<std::string> &computerName,
                                          const std::optional<std::string> &body)
{
    if (url.empty())
        return false;
    CYNX2NetRequestHead head;
    head.set("X-YNX2-VERSION", "2.0");
    head.set("Content-Type", "application/ynx+xml");
    head.set("X-YNX2-REQUEST", requestType);
    head.set("X-YNX2-COMPUTERID", computerId);
    head.set("X-YNX2-AGENTID", agentId);
    head.set("X-YNX2-AGENTVERSION", agentVersion);
    if (osName)
        head.set("X-YNX2-AGENTOSNAME", *osName);
    if (computerName)
        head.set("X-YNX2-NAME", *computerName);
    head.set("Content-Length", std::to_string(body ? body->size() : 0));

    // The notice names its identity itself; the daemon's settings model is
    // not consulted.
    ::CYNX2NetSender::setIdentityProvider([] { return CYNX2NetIdentity(); });
    const int64_t testMs = gTimeoutMs.load();
    ::CYNX2NetSender::setIdleTimeoutForTesting(testMs > 0 ? std::chrono::milliseconds(testMs)
                                                          : std::chrono::milliseconds(TIME_OUT_VALUE * 1000));
    NoticeSender sender(url, requestType, body ? &*body : nullptr, head);
    const int result = sender.run();
    return result == 0 && sender.getReply().empty();
}

void CYNX2NetSender::setTimeOutForTesting(std::chrono::milliseconds timeout) { gTimeoutMs = timeout.count(); }

} // namespace uninstall
