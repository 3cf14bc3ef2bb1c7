#include "ManagerServer.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace manager_server {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 512u * 1024 * 1024;
constexpr auto kMaxSilence = std::chrono::minutes(5);

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool readWholeFile(const std::string &path, std::string &content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream out;
    out << in.rdbuf();
    content = out.str();
    return true;
}

// Written under a temporary name and renamed, so a reader of the record
// directory never sees half a record.
bool writeFileAtomically(const std::string &path, const std::string &content)
{
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

const char *reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

std::string RecordedRequest::header(const std::string &name) const
{
    const std::string wanted = lower(name);
    for (const auto &field : headers)
        if (lower(field.first) == wanted)
            return field.second;
    return std::string();
}

bool parseScriptLine(const std::string &line, ScriptEntry &entry, std::string &error)
{
    error.clear();
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#')
        return false;
    entry = ScriptEntry();
    size_t pos = text.find_first_of(" \t");
    entry.type = text.substr(0, pos);
    while (pos != std::string::npos) {
        pos = text.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t", pos);
        std::string token = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t eq = token.find('=');
        if (eq == std::string::npos) {
            error = "expected key=value: " + token;
            return false;
        }
        const std::string key = token.substr(0, eq);
        if (key == "body") {
            entry.reply.body = text.substr(pos + eq + 1);
            break;
        }
        const std::string value = token.substr(eq + 1);
        Reply &reply = entry.reply;
        try {
            if (key == "status")
                reply.status = std::stoi(value);
            else if (key == "response")
                reply.response = value;
            else if (key == "chunked")
                reply.chunked = value != "0";
            else if (key == "chunk-size")
                reply.chunkSize = std::max<size_t>(1, std::stoul(value));
            else if (key == "chunk-delay-ms")
                reply.chunkDelayMs = std::stoi(value);
            else if (key == "delay-ms")
                reply.delayMs = std::stoi(value);
            else if (key == "redirect")
                reply.redirect = value;
            else if (key == "body-file") {
                if (!readWholeFile(value, reply.body)) {
                    error = "cannot read " + value;
                    return false;
                }
            } else if (key == "fault") {
                if (value == "silence")
                    reply.fault = Reply::Fault::Silence;
                else if (value == "drop-after-headers")
                    reply.fault = Reply::Fault::DropAfterHeaders;
                else if (value == "close-before-reply")
                    reply.fault = Reply::Fault::CloseBeforeReply;
                else {
                    error = "unknown fault: " + value;
                    return false;
                }
            } else {
                error = "unknown key: " + key;
                return false;
            }
        } catch (const std::exception &) {
            error = "bad number: " + token;
            return false;
        }
        pos = end;
    }
    if (entry.type.empty()) {
        error = "missing request type";
        return false;
    }
    return true;
}

std::string defaultSettingsDocument()
{
    // Every element the agent's settings model reads, with values that keep a
    // demonstration busy: settings and sends every few minutes, all operation
    // logs on, CD/DVD read only and other removable media prohibited.
    static const char *const kDocument =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<ynx2 ver=\"1.0\" type=\"setting\">\r\n"
        "\t<general>\r\n"
        "\t\t<general_update_interval>300</general_update_interval>\r\n"
        "\t\t<general_exe_update_flg>0</general_exe_update_flg>\r\n"
        "\t\t<general_get_asset_flg>1</general_get_asset_flg>\r\n"
        "\t\t<general_get_asset_type>1</general_get_asset_type>\r\n"
        "\t\t<general_sending_interval>300</general_sending_interval>\r\n"
        "\t\t<general_sending_capacity_limit>1000</general_sending_capacity_limit>\r\n"
        "\t\t<general_get_operation_flg>1</general_get_operation_flg>\r\n"
        "\t</general>\r\n"
        "\t<operation>\r\n"
        "\t\t<operation_file>1</operation_file>\r\n"
        "\t\t<operation_actwin>1</operation_actwin>\r\n"
        "\t\t<operation_application>1</operation_application>\r\n"
        "\t\t<operation_system>1</operation_system>\r\n"
        "\t\t<operation_print>1</operation_print>\r\n"
        "\t\t<operation_agent>1</operation_agent>\r\n"
        "\t\t<operation_web>1</operation_web>\r\n"
        "\t\t<operation_clipboard>1</operation_clipboard>\r\n"
        "\t</operation>\r\n"
        "\t<device>\r\n"
        "\t\t<device_flg>1</device_flg>\r\n"
        "\t\t<device_fdd>0</device_fdd>\r\n"
        "\t\t<device_cd_dvd>1</device_cd_dvd>\r\n"
        "\t\t<device_other>2</device_other>\r\n"
        "\t\t<device_white_name>Velmo Key</device_white_name>\r\n"
        "\t</device>\r\n"
        "\t<asset>\r\n"
        "\t\t<asset_type>3</asset_type>\r\n"
        "\t\t<asset_date>0</asset_date>\r\n"
        "\t\t<asset_week>0</asset_week>\r\n"
        "\t\t<asset_time>1200</asset_time>\r\n"
        "\t</asset>\r\n"
        "\t<update>\r\n"
        "\t\t<update_type>2</update_type>\r\n"
        "\t\t<update_date>0</update_date>\r\n"
        "\t\t<update_week>2</update_week>\r\n"
        "\t\t<update_time>0300</update_time>\r\n"
        "\t</update>\r\n"
        "\t<general_get_plist>\r\n"
        "\t\t<flg>1</flg>\r\n"
        "\t\t<plist_file_path>/Library/Preferences/com.apple.loginwindow.plist</plist_file_path>\r\n"
        "\t\t<plist_key>lastUserName</plist_key>\r\n"
        "\t</general_get_plist>\r\n"
        "</ynx2>\r\n";
    return kDocument;
}

struct ManagerServer::Impl
{
    Options options;
    // The server's own pool, declared before the server that runs on it: stop()
    // joins it, which is the only moment when every connection object and its
    // TLS socket are known to be destroyed (Poco's connection count drops
    // before either is).
    Poco::ThreadPool pool{1, 16};
    std::unique_ptr<Poco::Net::TCPServer> server;
    uint16_t boundPort = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<ScriptEntry> queue;
    std::vector<RecordedRequest> records;
    size_t recordsBefore = 0; // NNNN.head files already in the record folder at the start
    bool settingsServed = false;
    bool stopping = false;
    // Descriptors of the connections being served, so that stop() can end
    // their reads instead of waiting out a keep-alive client's silence.
    std::set<int> liveSockets;
    // Sockets of ended connections, kept until stop(). The accept thread holds
    // its own reference to each socket until its loop moves on, and Poco's
    // reference count is invisible to the race detector: were that reference
    // the last, the accept thread would free TLS buffers the connection thread
    // wrote. Keeping one here makes the stopping thread, after every other
    // thread is joined, the one that frees them.
    std::vector<Poco::Net::StreamSocket> retired;

    void connectionStarted(int fd)
    {
        std::lock_guard<std::mutex> lock(mutex);
        liveSockets.insert(fd);
        if (stopping)
            ::shutdown(fd, SHUT_RD);
    }

    void connectionEnded(int fd, const Poco::Net::StreamSocket &socket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        liveSockets.erase(fd);
        retired.push_back(socket);
    }

    // Waits up to `duration` unless the server stops; false when stopping.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !changed.wait_for(lock, duration, [this] { return stopping; });
    }

    bool isStopping()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    Reply replyFor(const std::string &type)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->type == type || it->type == "*") {
                Reply reply = it->reply;
                queue.erase(it);
                return reply;
            }
        }
        Reply reply;
        if (type == "SETTINGINFO") {
            if (settingsServed)
                reply.response = "NG";
        } else if (type == "SETTINGDATA") {
            reply.body = options.settingsBody.empty() ? defaultSettingsDocument() : options.settingsBody;
            settingsServed = true;
        } else if (type == "ASSET" || type == "LOG" || type == "DELETEID") {
        } else if (type == "UPDATEINFO" || type == "UPDATEDATA" || type == "DELIVERYINFO" ||
                   type == "DELIVERYFILE") {
            reply.response = "NG";
        } else {
            reply.status = 400;
        }
        return reply;
    }

    void record(const RecordedRequest &request)
    {
        size_t number;
        {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(request);
            number = recordsBefore + records.size();
        }
        if (!options.recordDir.empty()) {
            char name[32];
            std::snprintf(name, sizeof(name), "%04zu", number);
            const std::string base = options.recordDir + "/" + name;
            std::string head = "time: " + std::to_string(request.timeMs) + "\r\n" + request.method + " " +
                               request.uri + " " + request.version + "\r\n";
            for (const auto &field : request.headers)
                head += field.first + ": " + field.second + "\r\n";
            writeFileAtomically(base + ".body", request.body);
            writeFileAtomically(base + ".head", head);
        }
        changed.notify_all();
    }
};

namespace {

// One TLS connection: requests are read and answered in turn until the peer
// closes, asks for Connection: close, or a fault ends the connection.
class ManagerConnection : public Poco::Net::TCPServerConnection
{
public:
    ManagerConnection(const Poco::Net::StreamSocket &socket, ManagerServer::Impl &impl)
        : Poco::Net::TCPServerConnection(socket), mImpl(impl), mFd(socket.impl()->sockfd())
    {
        mImpl.connectionStarted(mFd);
    }

    ~ManagerConnection() override
    {
        // Closed here, on the thread that did the handshake, so the peer sees
        // the end at once although the socket object lives on until stop().
        try {
            socket().close();
        } catch (const Poco::Exception &) {
        }
        mImpl.connectionEnded(mFd, socket());
    }

    void run() override
    {
        try {
            socket().setReceiveTimeout(Poco::Timespan(30, 0));
            socket().setSendTimeout(Poco::Timespan(30, 0));
            while (!mImpl.isStopping()) {
                RecordedRequest request;
                if (!readRequest(request))
                    return;
                mImpl.record(request);
                if (!answer(request))
                    return;
                if (lower(request.header("Connection")) == "close" || request.version == "HTTP/1.0")
                    return;
            }
        } catch (const Poco::Exception &) {
            // A failed handshake or a peer that went away: nothing to answer.
        } catch (const std::exception &) {
        }
    }

private:
    bool fill()
    {
        char chunk[16384];
        int n = socket().receiveBytes(chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        mBuffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    bool readLine(std::string &line)
    {
        size_t end;
        while ((end = mBuffer.find("\r\n")) == std::string::npos) {
            if (mBuffer.size() > kMaxHead || !fill())
                return false;
        }
        line = mBuffer.substr(0, end);
        mBuffer.erase(0, end + 2);
        return true;
    }

    bool readBytes(size_t count, std::string &out)
    {
        while (mBuffer.size() < count)
            if (!fill())
                return false;
        out.append(mBuffer, 0, count);
        mBuffer.erase(0, count);
        return true;
    }

    bool readRequest(RecordedRequest &request)
    {
        std::string line;
        if (!readLine(line))
            return false;
        std::istringstream requestLine(line);
        requestLine >> request.method >> request.uri >> request.version;
        if (request.version.rfind("HTTP/", 0) != 0)
            return false;
        size_t headSize = line.size();
        while (true) {
            if (!readLine(line))
                return false;
            headSize += line.size();
            if (headSize > kMaxHead)
                return false;
            if (line.empty())
                break;
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                return false;
            request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        // A client that asks before sending a large body (curl does) is told to go on.
        if (lower(request.header("Expect")) == "100-continue")
            sendAll("HTTP/1.1 100 Continue\r\n\r\n");
        request.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (lower(request.header("Transfer-Encoding")) == "chunked") {
            while (true) {
                if (!readLine(line))
                    return false;
                size_t size = std::stoul(line, nullptr, 16);
                if (size == 0) {
                    while (readLine(line) && !line.empty()) {
                    }
                    break;
                }
                if (request.body.size() + size > kMaxBody || !readBytes(size, request.body) || !readLine(line))
                    return false;
            }
        } else {
            const std::string length = request.header("Content-Length");
            size_t size = length.empty() ? 0 : std::stoull(length);
            if (size > kMaxBody || !readBytes(size, request.body))
                return false;
        }
        return true;
    }

    void sendAll(const std::string &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            int n = socket().sendBytes(data.data() + done, static_cast<int>(data.size() - done));
            if (n <= 0)
                throw Poco::IOException("send failed");
            done += static_cast<size_t>(n);
        }
    }

    // Holds the connection open without a word until the peer gives up.
    void beSilent()
    {
        const auto until = std::chrono::steady_clock::now() + kMaxSilence;
        while (std::chrono::steady_clock::now() < until && !mImpl.isStopping()) {
            if (socket().poll(Poco::Timespan(0, 100 * 1000), Poco::Net::Socket::SELECT_READ)) {
                char chunk[4096];
                if (socket().receiveBytes(chunk, sizeof(chunk)) <= 0)
                    return;
            }
        }
    }

    // The daemon posts to the path with its trailing "/", the uninstaller
    // without it; the server takes both.
    bool servesPath(const std::string &uri) const
    {
        std::string path = mImpl.options.path;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return uri == path || uri == path + "/";
    }

    bool answer(const RecordedRequest &request)
    {
        Reply reply;
        if (request.method != "POST" || !servesPath(request.uri))
            reply.status = 404;
        else
            reply = mImpl.replyFor(request.type());

        if (reply.delayMs > 0 && !mImpl.pause(std::chrono::milliseconds(reply.delayMs)))
            return false;
        switch (reply.fault) {
        case Reply::Fault::Silence:
            beSilent();
            return false;
        case Reply::Fault::CloseBeforeReply:
            socket().shutdown();
            return false;
        default:
            break;
        }
        int status = reply.redirect.empty() ? reply.status : 302;
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
        head += "Content-Type: application/ynx+xml\r\n";
        if (!reply.response.empty())
            head += "X-YNX2-RESPONSE: " + reply.response + "\r\n";
        if (!reply.redirect.empty())
            head += "Location: " + reply.redirect + "\r\n";
        if (reply.fault == Reply::Fault::DropAfterHeaders) {
            // Promise a body and never send it.
            head += "Content-Length: " + std::to_string(reply.body.size() + 1024) + "\r\n\r\n";
            sendAll(head);
            socket().shutdown();
            return false;
        }
        if (reply.chunked) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            sendAll(head);
            for (size_t pos = 0; pos < reply.body.size(); pos += reply.chunkSize) {
                if (reply.chunkDelayMs > 0 && !mImpl.pause(std::chrono::milliseconds(reply.chunkDelayMs)))
                    return false;
                const std::string piece = reply.body.substr(pos, reply.chunkSize);
                char size[32];
                std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
                sendAll(size + piece + "\r\n");
            }
            sendAll("0\r\n\r\n");
        } else {
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            sendAll(head + reply.body);
        }
        return true;
    }

    ManagerServer::Impl &mImpl;
    const int mFd;
    std::string mBuffer;
};

class ManagerConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    explicit ManagerConnectionFactory(ManagerServer::Impl &impl) : mImpl(impl) {}
    Poco::Net::TCPServerConnection *createConnection(const Poco::Net::StreamSocket &socket) override
    {
        return new ManagerConnection(socket, mImpl);
    }

private:
    ManagerServer::Impl &mImpl;
};

} // namespace

std::vector<RecordedRequest> readRecordDir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *entry = ::readdir(d)) {
            std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".head") == 0)
                names.push_back(name.substr(0, name.size() - 5));
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<RecordedRequest> result;
    for (const std::string &name : names) {
        std::string head;
        RecordedRequest request;
        if (!readWholeFile(dir + "/" + name + ".head", head) ||
            !readWholeFile(dir + "/" + name + ".body", request.body))
            continue;
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("time: ", 0) == 0) {
                request.timeMs = std::stoll(line.substr(6));
            } else if (request.method.empty()) {
                std::istringstream requestLine(line);
                requestLine >> request.method >> request.uri >> request.version;
            } else {
                size_t colon = line.find(':');
                if (colon != std::string::npos)
                    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
            }
        }
        result.push_back(std::move(request));
    }
    return result;
}

ManagerServer::ManagerServer(Options options) : mImpl(std::make_unique<Impl>())
{
    mImpl->options = std::move(options);
    // A server started again over the same folder (after a boot, or a stop
    // that stands for an unreachable server) numbers on after what is there,
    // so every request of the whole run stays on disk.
    if (DIR *dir = mImpl->options.recordDir.empty() ? nullptr : ::opendir(mImpl->options.recordDir.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            unsigned long long number = 0;
            int used = 0;
            if (std::sscanf(entry->d_name, "%4llu.head%n", &number, &used) == 1 && entry->d_name[used] == '\0')
                mImpl->recordsBefore = std::max<size_t>(mImpl->recordsBefore, number);
        }
        ::closedir(dir);
    }
}

ManagerServer::~ManagerServer()
{
    stop();
}

bool ManagerServer::start(std::string &error)
{
    try {
        Poco::Net::initializeSSL();
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, mImpl->options.keyFile, mImpl->options.certFile, "",
            Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureServerSocket socket(context);
        socket.bind(Poco::Net::SocketAddress(mImpl->options.host, mImpl->options.port), true);
        socket.listen(64);
        mImpl->boundPort = socket.address().port();
        Poco::Net::TCPServerParams::Ptr params = new Poco::Net::TCPServerParams;
        params->setMaxThreads(16);
        params->setMaxQueued(64);
        mImpl->server =
            std::make_unique<Poco::Net::TCPServer>(new ManagerConnectionFactory(*mImpl), mImpl->pool, socket, params);
        mImpl->server->start();
        return true;
    } catch (const Poco::Exception &e) {
        error = e.displayText();
    } catch (const std::exception &e) {
        error = e.what();
    }
    return false;
}

void ManagerServer::stop()
{
    if (!mImpl->server)
        return;
    {
        // A connection that starts after this sees `stopping` and is ended
        // the same way when it registers.
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        mImpl->stopping = true;
        for (int fd : mImpl->liveSockets)
            ::shutdown(fd, SHUT_RD);
    }
    mImpl->changed.notify_all();
    mImpl->server->stop();
    mImpl->server.reset();
    // Each connection's thread ends its reads at once, destroys the connection
    // and then its socket; only then is no thread left touching TLS state.
    mImpl->pool.joinAll();
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->retired.clear();
}

uint16_t ManagerServer::port() const
{
    return mImpl->boundPort;
}

void ManagerServer::enqueue(ScriptEntry entry)
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->queue.push_back(std::move(entry));
}

std::vector<RecordedRequest> ManagerServer::requests() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->records;
}

bool ManagerServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    return mImpl->changed.wait_for(lock, timeout, [&] { return mImpl->records.size() >= count; });
}

} // namespace manager_server
