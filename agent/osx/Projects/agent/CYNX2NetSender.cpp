#include "CYNX2NetSender.h"

#include "CYNX2AgentLog.h"
#include "CZQSystemRoot.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <Poco/URI.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <new>
#include <ostream>

std::mutex CYNX2NetSender::sMutex;

namespace {

constexpr int kResultReadFailed = 105;
constexpr int kResultRefused = 106;
constexpr int kResultOtherFailure = 9996;
constexpr int kResultTimeout = 9997;
constexpr size_t kReadChunk = 4096;
// The reply is held in memory; a server that sends more than this is broken.
constexpr size_t kMaxReply = 512u * 1024 * 1024;

constexpr const char *kTrustFile = "/usr/local/VelmoMacAgent/conf/manager-ca.pem";
constexpr const char *kDumpFile = "/var/log/VelmoMacAgent/http-dump.log";

// Guarded by CYNX2NetSender::sMutex like everything a run touches.
std::function<CYNX2NetIdentity()> gIdentityProvider;
std::string gTrustFileOverride;
std::atomic<int64_t> gTestTimeoutMs{0};
std::map<std::string, Poco::Net::Context::Ptr> gContexts;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One TLS client context per trusted CA file, made on first use: loading the
// trust store for every request would dominate a short exchange.
Poco::Net::Context::Ptr contextFor(const std::string &caFile)
{
    auto it = gContexts.find(caFile);
    if (it != gContexts.end())
        return it->second;
    Poco::Net::initializeSSL();
    Poco::Net::Context::Params params;
    params.caLocation = caFile;
    params.loadDefaultCAs = caFile.empty();
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    params.cipherList = "HIGH:!aNULL:!eNULL:!MD5:!RC4";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    context->enableExtendedCertificateVerification(true);
    gContexts[caFile] = context;
    return context;
}

class DumpFile
{
public:
    DumpFile()
    {
        const std::string path = CYNX2NetSender::dumpFile();
        mFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mFd >= 0)
            ::fchmod(mFd, 0600);
    }
    ~DumpFile()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    void line(const std::string &text)
    {
        if (mFd < 0)
            return;
        std::string out = text + "\n";
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(mFd, out.data() + done, out.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

private:
    int mFd = -1;
};

std::string headerLines(const Poco::Net::NameValueCollection &fields)
{
    std::string text;
    for (const auto &field : fields)
        text += "\n" + field.first + "=" + field.second;
    return text;
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Outcome
{
    int result = kResultOtherFailure;
    int status = 0;
    std::string location;
    std::string response;
    std::string body;
};

} // namespace

void CYNX2NetRequestHead::set(const std::string &name, const std::string &value)
{
    std::string clean = value;
    std::replace(clean.begin(), clean.end(), '\r', ' ');
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    for (auto &field : mFields) {
        if (lower(field.first) == lower(name)) {
            field.second = clean;
            return;
        }
    }
    mFields.emplace_back(name, clean);
}

CYNX2NetSender::CYNX2NetSender(const std::string &url, const std::string &requestType, const char *body,
                               int64_t bodyLength)
    : mURL(&url), mRequestType(&requestType), mBody(body), mBodyLength(bodyLength)
{
}

CYNX2NetSender::CYNX2NetSender() = default;
CYNX2NetSender::~CYNX2NetSender() = default;

void CYNX2NetSender::moreHTTPHeader(CYNX2NetRequestHead &)
{
}

void CYNX2NetSenderForUpdater::moreHTTPHeader(CYNX2NetRequestHead &head)
{
    head.set("X-YNX2-AGENTOS", "OSX");
}

int CYNX2NetSender::idleTimeoutSeconds(int64_t bodyLength)
{
    if (bodyLength < 1)
        return 30;
    return static_cast<int>(60 + 60 * (bodyLength / 1048576));
}

void CYNX2NetSender::setIdleTimeoutForTesting(std::chrono::milliseconds timeout)
{
    gTestTimeoutMs = timeout.count();
}

void CYNX2NetSender::setIdentityProvider(std::function<CYNX2NetIdentity()> provider)
{
    std::lock_guard<std::mutex> lock(sMutex);
    gIdentityProvider = std::move(provider);
}

void CYNX2NetSender::setTrustFile(const std::string &path)
{
    std::lock_guard<std::mutex> lock(sMutex);
    gTrustFileOverride = path;
}

std::string CYNX2NetSender::trustFile()
{
    if (!gTrustFileOverride.empty())
        return gTrustFileOverride;
    const std::string path = CZQSystemRoot::path(kTrustFile);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return path;
    return std::string();
}

std::string CYNX2NetSender::dumpFile()
{
    return CZQSystemRoot::path(kDumpFile);
}

namespace {

// One request to one URL; redirects are decided by the caller.
Outcome exchange(const Poco::URI &uri, const CYNX2NetRequestHead &head, const char *body, int64_t bodyLength,
                 Poco::Timespan timeout, bool dump)
{
    Outcome outcome;
    std::unique_ptr<DumpFile> dumpFile;
    if (dump)
        dumpFile = std::make_unique<DumpFile>();

    Poco::Net::HTTPSClientSession session(uri.getHost(), uri.getPort(), contextFor(CYNX2NetSender::trustFile()));
    session.setTimeout(timeout, timeout, timeout);
    session.setKeepAlive(false);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathEtc(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(uri.getHost(), uri.getPort());
    for (const auto &field : head.fields())
        request.add(field.first, field.second);

    try {
        std::ostream &out = session.sendRequest(request);
        if (bodyLength > 0)
            out.write(body, static_cast<std::streamsize>(bodyLength));
        out.flush();
        if (!out.good())
            throw Poco::IOException("request body not sent");
    } catch (const Poco::TimeoutException &) {
        outcome.result = kResultTimeout;
        return outcome;
    } catch (const Poco::Exception &e) {
        CYNX2AgentLog::error("HTTP request failed: " + e.displayText());
        outcome.result = kResultOtherFailure;
        return outcome;
    }
    if (dumpFile) {
        dumpFile->line("HTTP requst  is " + headerLines(request) + "\n.");
        std::string text = "HTTP http Request body size " + std::to_string(bodyLength);
        if (bodyLength > 0)
            text += ", data=" + std::string(body, static_cast<size_t>(bodyLength));
        dumpFile->line(text + ".");
    }

    Poco::Net::HTTPResponse response;
    try {
        std::istream &in = session.receiveResponse(response);
        // Let the stream rethrow what the session raised, so that an idle
        // time-out can be told from a broken connection.
        in.exceptions(std::ios::badbit);
        char chunk[kReadChunk];
        while (in) {
            in.read(chunk, sizeof(chunk));
            std::streamsize n = in.gcount();
            if (n <= 0)
                break;
            if (outcome.body.size() + static_cast<size_t>(n) > kMaxReply) {
                outcome.result = kResultReadFailed;
                return outcome;
            }
            outcome.body.append(chunk, static_cast<size_t>(n));
        }
        if (response.hasContentLength() &&
            static_cast<int64_t>(outcome.body.size()) < response.getContentLength64()) {
            // The peer closed before the promised body was complete.
            outcome.result = kResultReadFailed;
            return outcome;
        }
    } catch (const Poco::TimeoutException &) {
        outcome.result = kResultTimeout;
        return outcome;
    } catch (const Poco::Exception &e) {
        CYNX2AgentLog::error("HTTP reply failed: " + e.displayText());
        outcome.result = kResultReadFailed;
        return outcome;
    } catch (const std::ios_base::failure &) {
        outcome.result = kResultReadFailed;
        return outcome;
    }
    if (dumpFile)
        dumpFile->line("HTTP response  is " + headerLines(response) + "\n.");
    outcome.status = static_cast<int>(response.getStatus());
    outcome.location = response.get("Location", "");
    outcome.response = response.get("X-YNX2-RESPONSE", "");
    outcome.result = 0;
    if (dumpFile && outcome.status == 200 && !outcome.body.empty())
        dumpFile->line("HTTP http Response body size " + std::to_string(outcome.body.size()) +
                       ", data=" + outcome.body + ".");
    return outcome;
}

} // namespace

int CYNX2NetSender::run(void *)
{
    std::lock_guard<std::mutex> lock(sMutex);
    mReply.clear();
    if (!mURL || !mRequestType)
        return kResultOtherFailure;
    try {
        Poco::URI uri(*mURL);
        if (lower(uri.getScheme()) != "https" || uri.getHost().empty()) {
            CYNX2AgentLog::error("HTTP request refused: the server URL is not https.");
            return kResultOtherFailure;
        }
        const CYNX2NetIdentity identity = gIdentityProvider ? gIdentityProvider() : CYNX2NetIdentity::current();
        const int64_t length = mBodyLength > 0 ? mBodyLength : 0;

        CYNX2NetRequestHead head;
        head.set("Content-Type", "application/ynx+xml");
        head.set("Content-Length", std::to_string(length));
        head.set("X-YNX2-VERSION", "2.0");
        head.set("X-YNX2-COMPUTERID", identity.computerID);
        head.set("X-YNX2-AGENTID", identity.agentID);
        head.set("X-YNX2-AGENTVERSION", identity.agentVersion);
        head.set("X-YNX2-AGENTOSNAME", identity.osName);
        if (!identity.localHostName.empty())
            head.set("X-YNX2-NAME", identity.localHostName);
        head.set("X-YNX2-REQUEST", *mRequestType);
        moreHTTPHeader(head);

        const int64_t testMs = gTestTimeoutMs.load();
        const Poco::Timespan timeout = testMs > 0 ? Poco::Timespan(testMs * 1000)
                                                  : Poco::Timespan(idleTimeoutSeconds(length), 0);
        Outcome outcome;
        for (int hop = 0;; ++hop) {
            outcome = exchange(uri, head, mBody, length, timeout, mDump);
            if (outcome.result != 0)
                return outcome.result;
            if (!isRedirect(outcome.status) || outcome.location.empty() || hop >= kMaxRedirects)
                break;
            Poco::URI next(uri);
            next.resolve(outcome.location);
            if (lower(next.getScheme()) != "https" || lower(next.getHost()) != lower(uri.getHost())) {
                CYNX2AgentLog::error("HTTP redirect refused: " + outcome.location);
                break;
            }
            uri = next;
        }
        if (outcome.status != 200) {
            CYNX2AgentLog::error("responseCode  is " + std::to_string(outcome.status) + ".");
            return outcome.status;
        }
        if (outcome.response == "NG") {
            CYNX2AgentLog::error("response NG");
            return kResultRefused;
        }
        mReply = std::move(outcome.body);
        return 0;
    } catch (const std::bad_alloc &) {
        mReply.clear();
        return kResultOtherFailure;
    } catch (const Poco::Exception &e) {
        CYNX2AgentLog::error("HTTP request failed: " + e.displayText());
        mReply.clear();
        return kResultOtherFailure;
    } catch (const std::exception &) {
        mReply.clear();
        return kResultOtherFailure;
    }
}
