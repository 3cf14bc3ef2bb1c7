#pragma once
// Child programs, always started from an argument vector (never a shell),
// looked up with execvp and inheriting the environment, signal mask and
// ignored signals.
//
// mirn::process owns one child: its standard input and output are pipes to
// the object (or output goes to a capture task on an executor); the child is
// reaped by done(), wait() (when it reports the end), kill() or the
// destructor, which kills a child still running. A program that cannot be
// started ends itself with SIGKILL and shows as exit code -9.
//
// Everything the child needs (argument vector, resolved paths, the
// descriptors to keep) is computed before fork; the child only duplicates,
// closes (close_range), changes directory and execs. The parent's ends of
// the pipes are close-on-exec, so a child started by another thread at the
// same time does not inherit them.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/netbuf.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mirn {

class process {
public:
    // Receives a child's output on the capture task's thread.
    class capture_output {
    public:
        virtual ~capture_output() = default;
        virtual void output(const char *data, int length) = 0;
        virtual void pid(int pid) = 0;
    };

    // Splits blocks into lines (without "\n" and one trailing "\r") for an
    // inner capture; a last unterminated line is passed on at destruction.
    class capture_output_lines : public capture_output {
    public:
        explicit capture_output_lines(capture_output *inner);
        ~capture_output_lines() override;
        void output(const char *data, int length) override;
        void pid(int pid) override;

    private:
        void emit(std::string line);
        std::unique_ptr<capture_output> m_inner;
        std::unique_ptr<netbuf> m_pending;
    };

    struct options {
        bool run_in_program_dir = false;
        std::string *working_dir = nullptr;
        std::set<int> *keep_fds = nullptr;
        executor out_executor;
        capture_output *out_capture = nullptr; // taken over by the start
        executor err_executor;
        capture_output *err_capture = nullptr; // taken over by the start
        // Non-zero: the signal the child receives when the thread that
        // started it ends (the whole parent's death included, kill -9 too),
        // so a helper never outlives its owner. A parent already gone before
        // the child armed it ends the child before exec. Start such a child
        // only from a thread that lives as long as the child should.
        int parent_death_signal = 0;
    };

    process(const std::string &program, const std::vector<std::string> &args);
    // For callers that need options; init_ starts the child.
    process() = default;
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    void init_(const std::string &program, const std::vector<std::string> &args, options &opts);

    // One block of at most 8192 bytes; false at the end of output. A
    // positive time-out that passes kills the child and throws "read".
    bool read(void (*fn)(void *user, const char *data, int length), void *user, long timeout_s);
    static void string_reader(void *user, const char *data, int length);
    // The same for a netbuf* as `user`.
    static void netbuf_reader(void *user, const char *data, int length);
    void close_read();
    void close_write();
    int write_fd() const { return m_write_fd; }
    int pid() const { return m_pid; }

    void kill(long long exit_code);
    bool done();
    bool wait(long timeout_s, long long *exit_code);
    long long exit_code() const { return m_exit_code; }

    // Exit status, minus the signal number, or 0 for a detached start
    // (timeout_s -1). A time-out kills and reaps the child and throws
    // "system".
    static int system(const std::string &program, const std::vector<std::string> &args, long long timeout_s);
    // Starts `program` (an absolute path, not looked up) detached with
    // exactly `environment` (NAME=VALUE entries) and no descriptor of this
    // process: standard input, output and error are /dev/null. For a run
    // of another user's or root's program, which must get none of this
    // process's environment or open files.
    static void start_clean(const std::string &program, const std::vector<std::string> &args,
                            const std::vector<std::string> &environment);
    static std::string system_immediate(const std::string &program, const std::vector<std::string> &args,
                                        long long *exit_code, long read_timeout_s);

private:
    int m_pid = -1;
    int m_write_fd = -1;
    int m_read_fd = -1;
    char m_buffer[8192];
    long long m_exit_code = -1;
};

// Opens a file, folder or URL with the desktop's default handler, detached.
// Under a system root that holds the fixture `open` tool: that tool, with
// "--" before the target. Otherwise xdg-open, as the console user when the
// caller is root (nothing is opened while nobody is at the console); a
// target starting with "-" is passed as "./" + target, never as an option.
void generic_open(const std::string &target);
std::map<std::string, std::string> get_environment();
std::string os_arch();
std::string os_version();
std::string os_flavor();

} // namespace mirn
