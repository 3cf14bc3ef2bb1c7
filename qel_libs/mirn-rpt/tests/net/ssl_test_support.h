#pragma once
// Shared pieces of the TLS tests: a fresh test PKI per process, an anchor
// bundle under a private system root, an engine-backed TLS server end that
// runs in memory, a raw transport over it and a recording sink.
#include "net_test_support.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/netmt_transport.h>

#include "../support/temp_dir.h"
#include "../support/test_helpers.h"

#include <TestPki.h>

#include <condition_variable>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace ssl_test {

using mirn_test::read_file;

// ca.pem and the leaves localhost, expired, selfsigned, wronghost, made
// once per process (fresh keys every run).
class pki {
public:
    explicit pki(bool rsa)
    {
        m_dir = mirn_test::make_process_temp_dir(rsa ? "tls-pki-rsa" : "tls-pki");
        std::string error;
        manager_server::TestPkiOptions options;
        options.rsa = rsa;
        m_ok = !m_dir.empty() && manager_server::makeTestPki(m_dir, error, options);
    }
    ~pki() { mirn_test::remove_temp_dir(m_dir); }
    bool ok() const { return m_ok; }
    std::string cert(const std::string &leaf) const { return read_file(m_dir + "/" + leaf + ".pem"); }
    std::string key(const std::string &leaf) const { return read_file(m_dir + "/" + leaf + ".key"); }
    std::string ca() const { return read_file(m_dir + "/ca.pem"); }
    const std::string &dir() const { return m_dir; }

    static const pki &ec()
    {
        static pki *p = new pki(false); // kept for the life of the process
        return *p;
    }
    static const pki &rsa()
    {
        static pki *p = new pki(true); // kept for the life of the process
        return *p;
    }

private:
    std::string m_dir;
    bool m_ok = false;
};

// Log lines written while one of these lives (they still reach the file).
class log_capture {
public:
    log_capture()
    {
        lines().clear();
        mirn::errlog::set_log_filter(&log_capture::filter);
    }
    ~log_capture() { mirn::errlog::set_log_filter(nullptr); }
    // Lines containing `part`.
    std::vector<std::string> matching(const std::string &part) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        for (const std::string &l : lines())
            if (l.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::string out;
        for (const std::string &l : lines())
            out += l + "\n";
        return out;
    }

private:
    static int filter(const char *line, size_t length)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line, length);
        return 1;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> *l = new std::vector<std::string>;
        return *l;
    }
    static std::mutex &mutex()
    {
        static std::mutex *m = new std::mutex;
        return *m;
    }
};

// A block that is PEM in shape but no certificate.
inline const char *garbage_block()
{
    return "-----BEGIN CERTIFICATE-----\nZ2FyYmFnZSwgbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
}

// A private system root for one test; the anchor bundle holds `bundle`
// (nothing at all when `write_bundle` is false).
class system_root {
public:
    explicit system_root(const std::string &bundle, bool write_bundle = true)
    {
        m_dir = mirn_test::make_temp_dir("tls-root");
        if (write_bundle) {
            std::filesystem::create_directories(m_dir + "/etc/ssl/certs");
            std::ofstream(m_dir + "/etc/ssl/certs/ca-certificates.crt") << bundle;
        }
        setenv("QEL_SYSTEM_ROOT", m_dir.c_str(), 1);
    }
    ~system_root()
    {
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(m_dir);
    }
    const std::string &dir() const { return m_dir; }

private:
    std::string m_dir;
};

// Waits on a condition guarded by one mutex, bounded in time.
class waiter {
public:
    template <class F>
    bool wait(F condition, int timeout_ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), condition);
    }
    template <class F>
    void change(F f)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            f();
        }
        m_cv.notify_all();
    }
    std::mutex &mutex() { return m_mutex; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// The caller's connect sink and the user's data sink in one, recording all.
class recording_sink : public mirn::i_netmt_connect_sink, public mirn::i_netmt_sink {
public:
    explicit recording_sink(std::string tag = "REC ") : m_tag(std::move(tag)) {}
    // Before any callback only.
    void set_tag(const std::string &tag) { m_tag = tag; }

    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &transport,
                   mirn::refc_obj<mirn::i_netmt_sink> &sink_out) override
    {
        sink_out = mirn::refc_obj<mirn::i_netmt_sink>(this);
        w.change([&] {
            ++connects;
            this->transport = transport;
            data_at_connect = data.size();
        });
    }
    void failed(const mirn::exception &e) override
    {
        w.change([&] {
            ++failures;
            failure = e.description();
            data_at_failure = data.size();
        });
    }
    void error(const mirn::exception &e) override
    {
        w.change([&] {
            ++errors;
            error_text = e.description();
            transport.reset();
        });
    }
    void received(mirn::netbuf &bytes, mirn::netmt_packet_handled &) override
    {
        w.change([&] { data += bytes.to_string(); });
    }
    void queue_empty() override {}
    const std::string &obj_tag() override { return m_tag; }

    bool wait_outcome(int timeout_ms = 10000)
    {
        return w.wait([&] { return connects + failures > 0; }, timeout_ms);
    }
    bool wait_bytes(size_t n, int timeout_ms = 10000)
    {
        return w.wait([&] { return data.size() >= n || errors > 0; }, timeout_ms);
    }
    bool wait_error(int timeout_ms = 10000)
    {
        return w.wait([&] { return errors > 0; }, timeout_ms);
    }
    mirn::refc_obj<mirn::i_netmt_transport> current()
    {
        std::lock_guard<std::mutex> lock(w.mutex());
        return transport;
    }
    std::string received_text()
    {
        std::lock_guard<std::mutex> lock(w.mutex());
        return data;
    }

    waiter w;
    int connects = 0, failures = 0, errors = 0;
    size_t data_at_connect = 0, data_at_failure = 0;
    std::string failure, error_text, data;
    mirn::refc_obj<mirn::i_netmt_transport> transport;

private:
    std::string m_tag;
};

// A TLS server end over the library's engine, fed and drained in memory.
class server_end {
public:
    server_end(const std::string &cert, const std::string &key, bool dh = true)
        : m_ctx(new mirn::mbedtls_ctx)
    {
        m_ctx->set_verify_peer(false);
        m_ctx->use_cert(cert, key, "");
        if (dh)
            m_ctx->use_dh(mirn::ffdhe2048_pem());
        m_ctx->set_bio(this, &server_end::bio_send, &server_end::bio_recv);
        m_session = std::make_unique<mirn::mbedtls>(m_ctx, "SRV ");
    }

    mirn::mbedtls_ctx &ctx() { return *m_ctx.get(); }

    // Feeds client records; returns the records the server answers with. After
    // the handshake, plaintext is echoed (and kept in `got`).
    std::string feed(const std::string &records)
    {
        m_in.append(records);
        if (!done) {
            done = m_session->handshake(1);
            if (done && !greeting.empty()) {
                mirn::netbuf g = mirn::netbuf::from_string(greeting);
                m_session->write(&g, 16384);
            }
        }
        if (done) {
            mirn::netbuf plain;
            while (m_session->read(plain, 16384)) {
                got += plain.to_string();
                if (echo)
                    m_session->write(&plain, 16384);
                if (close_notify_after_data) {
                    m_session->shutdown();
                    break;
                }
            }
        }
        std::string out = m_out.to_string();
        m_out.clear();
        return out;
    }

    bool done = false;
    bool echo = true;
    bool close_notify_after_data = false;
    std::string greeting; // written with the server's last handshake flight
    std::string got;

private:
    static int bio_send(void *arg, const unsigned char *data, size_t length)
    {
        static_cast<server_end *>(arg)->m_out.append(reinterpret_cast<const char *>(data), int(length));
        return int(length);
    }
    static int bio_recv(void *arg, unsigned char *data, size_t length)
    {
        auto *self = static_cast<server_end *>(arg);
        const int n = std::min<int>(self->m_in.size(), int(length));
        if (n == 0)
            return -0x6900; // WANT_READ
        self->m_in.take_front(reinterpret_cast<char *>(data), n);
        return n;
    }

    mirn::object<mirn::mbedtls_ctx> m_ctx;
    std::unique_ptr<mirn::mbedtls> m_session;
    mirn::netbuf m_in, m_out;
};

// A raw transport whose far end is a server_end; works on a serial executor
// of its own over the scheduler pool, like a socket on its event thread.
class memory_link : public mirn::i_netmt_transport {
public:
    explicit memory_link(std::shared_ptr<server_end> server) : m_server(std::move(server)), m_exec(mirn::scheduler_pool()) {}

    // Connects `sink` (a TLS connect sink) over this link, on the executor.
    void connect(const mirn::refc_obj<mirn::i_netmt_connect_sink> &sink)
    {
        mirn::refc_obj<memory_link> self(this);
        m_exec.post([self, sink] {
            mirn::refc_obj<mirn::i_netmt_sink> out;
            try {
                sink->connected(mirn::refc_obj<mirn::i_netmt_transport>(self.get()), out);
            } catch (const mirn::exception &e) {
                sink->failed(e);
            }
            self->m_sink = out;
        });
    }

    void ioctl(const std::string &request, std::string &answer) override { answer = "link:" + request; }
    void send(mirn::netbuf &data, mirn::netmt_packet_handled &) override
    {
        std::string bytes = data.to_string();
        data.clear();
        mirn::refc_obj<memory_link> self(this);
        m_exec.post([self, bytes] { self->far_end(bytes); });
    }
    void disconnect() override
    {
        mirn::refc_obj<memory_link> self(this);
        m_exec.post([self] { self->drop("disconnect"); });
    }
    mirn::executor get_executor() override { return m_exec; }

    // Knobs.
    bool close_on_first_records = false;
    bool swallow = false; // the far end never answers
    int delivery_chunk = 0; // 0: one received() per answer, else this many bytes each
    // Bytes the client sent after the server's handshake ended.
    std::atomic<size_t> sent_after_handshake{0};
    std::atomic<int> disconnects{0};

private:
    void far_end(const std::string &bytes)
    {
        if (!m_sink)
            return;
        if (swallow)
            return;
        if (close_on_first_records) {
            drop("remote closed");
            return;
        }
        if (m_server->done)
            sent_after_handshake += bytes.size();
        std::string answer;
        try {
            answer = m_server->feed(bytes);
        } catch (const mirn::exception &e) {
            drop(e.description());
            return;
        }
        deliver(answer);
    }
    void deliver(const std::string &answer)
    {
        if (answer.empty())
            return;
        const size_t step = delivery_chunk > 0 ? size_t(delivery_chunk) : answer.size();
        for (size_t at = 0; at < answer.size() && m_sink; at += step) {
            mirn::netbuf b = mirn::netbuf::from_string(answer.substr(at, step));
            mirn::netmt_packet_handled token;
            mirn::refc_obj<mirn::i_netmt_sink> sink = m_sink;
            sink->received(b, token);
        }
    }
    void drop(const std::string &why)
    {
        ++disconnects;
        mirn::refc_obj<mirn::i_netmt_sink> sink = std::move(m_sink);
        if (sink)
            sink->error(mirn::exception(why));
    }

    std::shared_ptr<server_end> m_server;
    mirn::qexecutor m_exec;
    mirn::refc_obj<mirn::i_netmt_sink> m_sink;
};

} // namespace ssl_test
