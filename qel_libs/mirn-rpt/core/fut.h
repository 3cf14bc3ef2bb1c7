#pragma once
// Futures and the tasks that wait on them.
//
// fut<T>: completed exactly once, with a value (set) or a mirn::exception
// (set_exception); a second completion throws "set"/"set_exception" and the
// first result stays. Copies share one state guarded by its own recursive
// lock. Notifications registered while pending run once, in set order, on
// the completing thread, after the result is visible and without the lock
// held; registering the same notification twice registers it once.
//
// Tasks (pcall_, pcallm_, pcatch, punwrap, px): a task waits for every
// future among its arguments, is then posted exactly once to its executor
// (by whichever thread brings its pending count to 0) and completes its
// result future. A dependency that fails makes the task pass that failure
// on without calling its function. The function's mirn::exception becomes
// the result's failure; any other exception a default mirn::exception.
//
// xapi_fut<T>: {table, context}, the form in which a future crosses between
// separately built copies of the library (the table's 11 slots are pinned).
#include "exception.h"
#include "executor.h"
#include "lock.h"
#include "netbuf.h"
#include "refc.h"
#include "semaphore.h"
#include "xapi.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirn {


// One registered notification; equal and ordered field by field as
// unsigned addresses.
struct xapi_fut_notify {
    void *context = nullptr;
    void (*value_fn)(void *) = nullptr;
    void (*exception_fn)(void *, const char *) = nullptr;

    bool operator==(const xapi_fut_notify &o) const
    {
        return context == o.context && value_fn == o.value_fn && exception_fn == o.exception_fn;
    }
    bool operator<(const xapi_fut_notify &o) const
    {
        auto key = [](const xapi_fut_notify &n) {
            return std::make_tuple(reinterpret_cast<uintptr_t>(n.context), reinterpret_cast<uintptr_t>(n.value_fn),
                                   reinterpret_cast<uintptr_t>(n.exception_fn));
        };
        return key(*this) < key(o);
    }
};

// Tagged unions: tag 0 empty, 1 the first alternative, 2 the second...
template <class... A>
class svar {
public:
    svar() = default;
    template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, svar>>>
    svar(V &&v) : m_v(std::forward<V>(v))
    {
    }
    template <size_t N, class V>
    svar(std::in_place_index_t<N>, V &&v) : m_v(std::in_place_index<N>, std::forward<V>(v))
    {
    }
    int tag() const { return static_cast<int>(m_v.index()); }
    template <int N>
    auto &get()
    {
        return std::get<N>(m_v);
    }
    template <int N>
    const auto &get() const
    {
        return std::get<N>(m_v);
    }

private:
    std::variant<std::monostate, A...> m_v;
};
template <class A, class B>
using svar2 = svar<A, B>;
template <class A, class B, class C>
using svar3 = svar<A, B, C>;

template <class T>
class fut {
public:
    struct data {
        rec_mutex mutex;
        int tag = 1; // 1 pending, 2 failed, 3 completed
        std::set<xapi_fut_notify> *notifies = nullptr;
        exception *error = nullptr;
        std::optional<T> value;
        ~data()
        {
            delete notifies;
            delete error;
        }
    };

    fut() = default;
    fut(const T &v)
    {
        m_data->tag = 3;
        m_data->value.emplace(v);
    }

    void set(const T &v) const
    {
        std::set<xapi_fut_notify> *n = nullptr;
        {
            rec_lock l(m_data->mutex);
            if (m_data->tag != 1)
                throw exception::function("set");
            n = std::exchange(m_data->notifies, nullptr);
            m_data->value.emplace(v);
            m_data->tag = 3;
        }
        notify(n);
    }
    void set_exception(const exception &e) const
    {
        std::set<xapi_fut_notify> *n = nullptr;
        {
            rec_lock l(m_data->mutex);
            if (m_data->tag != 1)
                throw exception::function("set_exception");
            n = std::exchange(m_data->notifies, nullptr);
            try {
                m_data->error = new exception(e);
            } catch (...) {
            }
            m_data->tag = 2;
        }
        notify(n, m_data->error ? m_data->error->what() : exception().what());
    }

    T &get() const
    {
        rec_lock l(m_data->mutex);
        if (m_data->tag == 3)
            return *m_data->value;
        if (m_data->tag == 2)
            throw stored_exception();
        throw exception::function("get");
    }

    // ms < 0 waits without limit. On time-out with fail_on_timeout the
    // future itself fails with "/timeout" (every waiter sees it); without,
    // only this caller gets "/timeout" and the future stays pending.
    T &sync(int64_t ms, bool fail_on_timeout) const
    {
        semaphore sem(2147483647, 0);
        const xapi_fut_notify n{&sem, &post_sem, &post_sem_exception};
        {
            rec_lock l(m_data->mutex);
            if (m_data->tag == 3)
                return *m_data->value;
            if (m_data->tag == 2)
                throw stored_exception();
            if (!m_data->notifies)
                m_data->notifies = new std::set<xapi_fut_notify>;
            m_data->notifies->insert(n);
        }
        bool got = true;
        if (ms < 0)
            sem.wait();
        else
            got = sem.wait_ms(ms);
        if (!got) {
            if (fail_on_timeout) {
                try {
                    set_exception(exception("/timeout"));
                } catch (const exception &) {
                    // completed meanwhile: its notification posts the semaphore
                }
                sem.wait();
            } else {
                rec_lock l(m_data->mutex);
                if (m_data->tag == 1) {
                    m_data->notifies->erase(n);
                    throw exception("/timeout");
                }
                l.unlock();
                // Completed between the time-out and the lock: the
                // notification has run or is running; wait for it so the
                // semaphore is not used after this frame ends.
                sem.wait();
            }
        }
        rec_lock l(m_data->mutex);
        if (m_data->tag == 3)
            return *m_data->value;
        if (m_data->tag == 2)
            throw stored_exception();
        throw exception::function("sync");
    }

    const exception *try_exception() const
    {
        rec_lock l(m_data->mutex);
        if (m_data->tag != 2)
            return nullptr;
        if (!m_data->error)
            m_data->error = new exception();
        return m_data->error;
    }
    bool pending() const
    {
        rec_lock l(m_data->mutex);
        return m_data->tag == 1;
    }
    bool completed() const
    {
        rec_lock l(m_data->mutex);
        return m_data->tag == 3;
    }

    void add_notify(const xapi_fut_notify &n, void (*f)(void *), void *a, bool &failed) const
    {
        rec_lock l(m_data->mutex);
        if (m_data->tag == 1) {
            if (!m_data->notifies)
                m_data->notifies = new std::set<xapi_fut_notify>;
            if (m_data->notifies->insert(n).second && f)
                f(a);
        } else if (m_data->tag == 2) {
            failed = true;
        }
    }
    bool remove_notify(const xapi_fut_notify &n) const
    {
        rec_lock l(m_data->mutex);
        return m_data->tag == 1 && m_data->notifies && m_data->notifies->erase(n) > 0;
    }

    bool same_state(const fut &o) const { return m_data.get() == o.m_data.get(); }

private:
    exception stored_exception() const { return m_data->error ? *m_data->error : exception(); }
    static void notify(std::set<xapi_fut_notify> *n)
    {
        if (!n)
            return;
        std::unique_ptr<std::set<xapi_fut_notify>> own(n);
        for (const auto &x : *n)
            x.value_fn(x.context);
    }
    static void notify(std::set<xapi_fut_notify> *n, const char *what)
    {
        if (!n)
            return;
        std::unique_ptr<std::set<xapi_fut_notify>> own(n);
        for (const auto &x : *n)
            x.exception_fn(x.context, what);
    }
    static void post_sem(void *s) { static_cast<semaphore *>(s)->post(); }
    static void post_sem_exception(void *s, const char *) { static_cast<semaphore *>(s)->post(); }

    refc<data> m_data;
};

template <class T>
struct is_fut : std::false_type {
};
template <class T>
struct is_fut<fut<T>> : std::true_type {
};

// ---------------------------------------------------------------- tasks

class ptask_void {
public:
    explicit ptask_void(const executor &e) : m_executor(e) {}
    ptask_void(const ptask_void &) = delete;
    ptask_void &operator=(const ptask_void &) = delete;
    virtual ~ptask_void() = default;

    // Removes this task's notification from every future it waits on.
    virtual void dependency_failed() = 0;
    virtual void run() = 0;

    static void cnt_inc(void *pending) { static_cast<std::atomic<int32_t> *>(pending)->fetch_add(1); }
    void dec();
    void start() { dec(); }
    static void fut_value(void *task) { static_cast<ptask_void *>(task)->dec(); }
    static void fut_exception(void *task, const char *)
    {
        auto *t = static_cast<ptask_void *>(task);
        t->dependency_failed();
        t->dec();
    }

    xapi_fut_notify notification() { return xapi_fut_notify{this, &fut_value, &fut_exception}; }

    template <class D>
    void depend_on(const fut<D> &f, bool &failed)
    {
        f.add_notify(notification(), &cnt_inc, &m_pending, failed);
    }
    template <class D>
    void remove_notify(const fut<D> &f)
    {
        if (f.remove_notify(notification()))
            dec();
    }

    // Collects "already failed" over a task's registrations; at its end the
    // task drops its other registrations when one had failed.
    class depend_on_exception {
    public:
        explicit depend_on_exception(ptask_void *t) : m_task(t) {}
        ~depend_on_exception()
        {
            if (m_failed) {
                try {
                    m_task->dependency_failed();
                } catch (...) {
                }
            }
        }
        bool &flag() { return m_failed; }

    private:
        ptask_void *m_task;
        bool m_failed = false;
    };

private:
    static void run_posted(void *task);
    static void delete_posted(void *task);

    object_counter<&g_ptask_counter> m_counter;
    executor m_executor;
    std::atomic<int32_t> m_pending{1};
};

template <class T>
class ptask : public ptask_void {
public:
    explicit ptask(const executor &e) : ptask_void(e) {}
    ptask(const executor &e, const fut<T> &result) : ptask_void(e), m_result(result) {}

    template <class D>
    bool pass_exception(const fut<D> &dep)
    {
        const exception *e = dep.try_exception();
        if (!e)
            return false;
        complete_exception(*e);
        return true;
    }
    void complete(const T &v)
    {
        try {
            m_result.set(v);
        } catch (...) {
        }
    }
    void complete_exception(const exception &e)
    {
        try {
            m_result.set_exception(e);
        } catch (...) {
        }
    }

    fut<T> m_result;
};

// Hands out the result and gives up the start reference.
template <class T>
fut<T> ptask_return(ptask<T> *t)
{
    fut<T> r = t->m_result;
    t->start();
    return r;
}

template <class R>
struct pcall_return_type {
    using type = R;
};
template <>
struct pcall_return_type<void> {
    using type = int;
};

namespace detail {

template <class A>
decltype(auto) arg_value(A &a)
{
    if constexpr (is_fut<A>::value)
        return a.get();
    else
        return (a);
}

template <class R, class Call>
typename pcall_return_type<R>::type invoke_result(Call &&c)
{
    if constexpr (std::is_void_v<R>) {
        c();
        return 1;
    } else {
        return c();
    }
}

// A task over a stored tuple of arguments, some of them futures.
template <class R, class Args>
class args_task : public ptask<typename pcall_return_type<R>::type> {
public:
    using result_type = typename pcall_return_type<R>::type;
    args_task(const executor &e, Args args) : ptask<result_type>(e), m_args(std::move(args)) {}

    void register_all()
    {
        ptask_void::depend_on_exception d(this);
        std::apply([&](auto &...a) { (register_one(a, d.flag()), ...); }, m_args);
    }
    void dependency_failed() override
    {
        std::apply([&](auto &...a) { (remove_one(a), ...); }, m_args);
    }
    void run() override
    {
        bool failed = false;
        std::apply([&](auto &...a) { ((failed = failed || pass_one(a)), ...); }, m_args);
        if (failed)
            return;
        try {
            this->complete(call());
        } catch (const exception &e) {
            this->complete_exception(e);
        } catch (...) {
            this->complete_exception(exception());
        }
    }

protected:
    virtual result_type call() = 0;
    Args m_args;

private:
    template <class A>
    void register_one(A &a, bool &failed)
    {
        if constexpr (is_fut<A>::value)
            this->depend_on(a, failed);
    }
    template <class A>
    void remove_one(A &a)
    {
        if constexpr (is_fut<A>::value)
            this->remove_notify(a);
    }
    template <class A>
    bool pass_one(A &a)
    {
        if constexpr (is_fut<A>::value)
            return this->pass_exception(a);
        else
            return false;
    }
};

template <class A>
struct value_of {
    using type = A;
};
template <class A>
struct value_of<fut<A>> {
    using type = A;
};

} // namespace detail

// A plain function called with its arguments' values.
template <class F, class... A>
class pcalltask : public detail::args_task<std::invoke_result_t<F &, typename detail::value_of<A>::type &...>,
                                           std::tuple<A...>> {
    using R = std::invoke_result_t<F &, typename detail::value_of<A>::type &...>;
    using base = detail::args_task<R, std::tuple<A...>>;

public:
    pcalltask(const executor &e, F f, A... a) : base(e, std::tuple<A...>(std::move(a)...)), m_fn(std::move(f)) {}

protected:
    typename base::result_type call() override
    {
        return detail::invoke_result<R>(
            [&]() -> R { return std::apply([&](auto &...a) -> R { return m_fn(detail::arg_value(a)...); }, this->m_args); });
    }

private:
    F m_fn;
};

// Runs fn(args...) on e once every future argument has a value; the result
// future fails with the first failed argument's exception.
template <class F, class... A>
auto pcall_(const executor &e, F fn, A... args)
{
    static_assert(sizeof...(A) <= 5, "pcall_ takes at most 5 arguments");
    auto *t = new pcalltask<F, A...>(e, std::move(fn), std::move(args)...);
    t->register_all();
    return ptask_return(t);
}

// A member function called through a handle (mirn::object<C> or
// refc_obj<C>); the handle keeps the object alive and an empty one fails
// the result with "get".
template <class H, class M, class... A>
class pcallmtask
    : public detail::args_task<
          decltype((std::declval<H &>().get()->*std::declval<M>())(std::declval<typename detail::value_of<A>::type &>()...)),
          std::tuple<A...>> {
    using R = decltype((std::declval<H &>().get()->*std::declval<M>())(
        std::declval<typename detail::value_of<A>::type &>()...));
    using base = detail::args_task<R, std::tuple<A...>>;

public:
    pcallmtask(const executor &e, H h, M m, A... a)
        : base(e, std::tuple<A...>(std::move(a)...)), m_handle(std::move(h)), m_method(m)
    {
    }

protected:
    typename base::result_type call() override
    {
        return detail::invoke_result<R>([&]() -> R {
            return std::apply([&](auto &...a) -> R { return (m_handle.get()->*m_method)(detail::arg_value(a)...); },
                              this->m_args);
        });
    }

private:
    H m_handle;
    M m_method;
};

template <class H, class M, class... A>
auto pcallm_(const executor &e, H handle, M method, A... args)
{
    static_assert(sizeof...(A) <= 5, "pcallm_ takes at most 5 arguments");
    auto *t = new pcallmtask<H, M, A...>(e, std::move(handle), method, std::move(args)...);
    t->register_all();
    return ptask_return(t);
}

// ------------------------------------------------------------- helpers

void cancel_task_id(int64_t id);

template <class T>
class pcatchtask : public ptask<svar2<T, exception>> {
public:
    // With a timer, the timer is cancelled once the result is in. The timer
    // lives here rather than in a derived class: the source may complete on
    // another thread as soon as it is depended on, which must not meet an
    // object still under construction.
    pcatchtask(const executor &e, const fut<T> &src, bool has_timer = false, int64_t timer_id = 0)
        : ptask<svar2<T, exception>>(e), m_src(src), m_has_timer(has_timer), m_timer_id(timer_id)
    {
        ptask_void::depend_on_exception d(this);
        this->depend_on(m_src, d.flag());
    }
    void dependency_failed() override { this->remove_notify(m_src); }
    void run() override
    {
        if (const exception *e = m_src.try_exception())
            this->complete(svar2<T, exception>(std::in_place_index<2>, *e));
        else
            try {
                this->complete(svar2<T, exception>(std::in_place_index<1>, m_src.get()));
            } catch (const exception &e) {
                this->complete(svar2<T, exception>(std::in_place_index<2>, e));
            }
        if (m_has_timer)
            cancel_task_id(m_timer_id);
    }

protected:
    fut<T> m_src;
    bool m_has_timer;
    int64_t m_timer_id;
};

// A result that always completes with a value: the source's value or its
// exception.
template <class T>
fut<svar2<T, exception>> pcatch(const executor &e, const fut<T> &src)
{
    return ptask_return(new pcatchtask<T>(e, src));
}

int64_t relative_time_now();

// A future that completes with 1 when the relative clock reaches `time`;
// *id receives the timer's id; cancelling it fails the future with a
// default exception.
fut<int> ptimer(int64_t time, int64_t *id);

// pcatch, and when the source is still pending `ms` later it is failed with
// "/timeout". ms 0 is plain pcatch.
template <class T>
fut<svar2<T, exception>> pcatch_timeout(const executor &e, const fut<T> &src, int64_t ms)
{
    if (ms == 0)
        return pcatch(e, src);
    int64_t id = 0;
    fut<int> timer = ptimer(relative_time_now() + ms, &id);
    pcall_(
        e,
        [](int, fut<T> &f) {
            f.set_exception(exception("/timeout"));
            return 0;
        },
        timer, fut<fut<T>>(src));
    return ptask_return(new pcatchtask<T>(e, src, true, id));
}

template <class T>
class punwrap2 : public ptask<T> {
public:
    punwrap2(const executor &e, const fut<T> &inner, const fut<T> &result) : ptask<T>(e, result), m_inner(inner)
    {
        ptask_void::depend_on_exception d(this);
        this->depend_on(m_inner, d.flag());
    }
    void dependency_failed() override { this->remove_notify(m_inner); }
    void run() override
    {
        if (this->pass_exception(m_inner))
            return;
        try {
            this->complete(m_inner.get());
        } catch (const exception &e) {
            this->complete_exception(e);
        }
    }

private:
    fut<T> m_inner;
};

template <class T>
class punwrap1 : public ptask<T> {
public:
    punwrap1(const executor &e, const fut<fut<T>> &outer) : ptask<T>(e), m_outer(outer), m_exec(e)
    {
        ptask_void::depend_on_exception d(this);
        this->depend_on(m_outer, d.flag());
    }
    void dependency_failed() override { this->remove_notify(m_outer); }
    void run() override
    {
        if (this->pass_exception(m_outer))
            return;
        try {
            auto *t = new punwrap2<T>(m_exec, m_outer.get(), this->m_result);
            t->start();
        } catch (const exception &e) {
            this->complete_exception(e);
        }
    }

private:
    fut<fut<T>> m_outer;
    executor m_exec;
};

// Completes like the inner future once the outer one has completed.
template <class T>
fut<T> punwrap(const executor &e, const fut<fut<T>> &outer)
{
    auto *t = new punwrap1<T>(e, outer);
    fut<T> r = t->m_result;
    t->start();
    return r;
}

// ------------------------------------------------- futures across copies

template <class T>
struct xapi_fut;

template <class T>
struct xapi_fut_table {
    int32_t version;
    void *(*xapi_copy)(void *ctx);
    void (*xapi_del)(void *ctx);
    void (*xapi_set)(void *ctx, xapi_in<T> value);
    void (*xapi_set_exception)(void *ctx, const char *text);
    const char *(*xapi_get_deprecated)(void *ctx, xapi_out<T> out);
    const char *(*xapi_sync_deprecated)(void *ctx, xapi_out<T> out);
    void (*xapi_add_notify_deprecated)(void *ctx, const xapi_fut_notify *n, void (*f)(void *), void *a);
    int (*xapi_remove_notify)(void *ctx, const xapi_fut_notify *n);
    void (*xapi_copy_into)(void *ctx, xapi_fut<T> target);
    void (*xapi_add_notify)(void *ctx, const xapi_fut_notify *n, void (*f)(void *), void *a, xapi_out<bool> failed);
    const char *(*xapi_try_exception)(void *ctx);
};

template <class T>
struct xapi_fut {
    using table_type = xapi_fut_table<T>;
    const xapi_fut_table<T> *table = nullptr;
    void *context = nullptr;

    // A new reference to a library future (release it with del()).
    static xapi_fut from(const fut<T> &f) { return xapi_fut{&lib_table(), new fut<T>(f)}; }

    xapi_fut copy() const { return xapi_fut{table, table->xapi_copy(context)}; }
    void del()
    {
        if (table && context)
            table->xapi_del(context);
        context = nullptr;
    }
    void set(const T &v) const { table->xapi_set(context, xapi_in<T>::from(&v)); }
    void set_exception(const char *text) const { table->xapi_set_exception(context, text); }
    void copy_into(const xapi_fut &target) const
    {
        if (table->version < 1) {
            T v{};
            if (!table->xapi_get_deprecated(context, xapi_out<T>::from(&v)))
                target.set(v);
            else
                target.set_exception("");
            return;
        }
        xapi_fut c = target.copy();
        try {
            table->xapi_copy_into(context, c);
        } catch (...) {
            c.del();
            throw;
        }
        c.del();
    }

    static const xapi_fut_table<T> &lib_table()
    {
        static const xapi_fut_table<T> t{2,          &s_copy,     &s_del,          &s_set,
                                         &s_set_exc, &s_get,      &s_sync,         &s_add_notify_dep,
                                         &s_remove,  &s_copy_into, &s_add_notify, &s_try_exception};
        return t;
    }

private:
    static fut<T> &f(void *ctx) { return *static_cast<fut<T> *>(ctx); }
    // Nothing may escape a slot as an exception: a failed copy is a null
    // context, which every holder may delete.
    static void *s_copy(void *ctx)
    {
        try {
            return new fut<T>(f(ctx));
        } catch (...) {
            return nullptr;
        }
    }
    static void s_del(void *ctx) { delete static_cast<fut<T> *>(ctx); }
    static void s_set(void *ctx, xapi_in<T> v)
    {
        try {
            T value{};
            v.make(value);
            f(ctx).set(std::move(value));
        } catch (...) {
        }
    }
    static void s_set_exc(void *ctx, const char *text)
    {
        try {
            f(ctx).set_exception(exception(text ? text : ""));
        } catch (...) {
        }
    }
    static const char *s_get(void *ctx, xapi_out<T> out)
    {
        try {
            if (f(ctx).completed()) {
                out.set(f(ctx).get());
                return nullptr;
            }
        } catch (...) {
        }
        return "";
    }
    static const char *s_sync(void *ctx, xapi_out<T> out)
    {
        try {
            f(ctx).sync(-1, true);
        } catch (...) {
        }
        return s_get(ctx, out);
    }
    static void s_add_notify_dep(void *ctx, const xapi_fut_notify *n, void (*fn)(void *), void *a)
    {
        try {
            bool failed = false;
            f(ctx).add_notify(*n, fn, a, failed);
        } catch (...) {
        }
    }
    static int s_remove(void *ctx, const xapi_fut_notify *n)
    {
        try {
            return f(ctx).remove_notify(*n) ? 1 : 0;
        } catch (...) {
            return 0;
        }
    }
    static void s_copy_into(void *ctx, xapi_fut<T> target)
    {
        if (const exception *e = f(ctx).try_exception()) {
            target.set_exception(e->description().c_str());
            return;
        }
        try {
            target.set(f(ctx).get());
        } catch (const exception &e) {
            target.set_exception(e.description().c_str());
        } catch (...) {
            target.set_exception("");
        }
    }
    static void s_add_notify(void *ctx, const xapi_fut_notify *n, void (*fn)(void *), void *a, xapi_out<bool> failed)
    {
        try {
            bool fl = false;
            f(ctx).add_notify(*n, fn, a, fl);
            if (fl && failed.fn)
                failed.set(true);
        } catch (...) {
        }
    }
    static const char *s_try_exception(void *ctx)
    {
        const exception *e = f(ctx).try_exception();
        return e ? e->what() : nullptr;
    }
};

#define MIRN_XAPI_FUT_SLOT(member, k)                                                                             \
    static_assert(offsetof(xapi_fut_table<int>, member) == 8 + 8 * (k), "slot " #k " of xapi_fut_table moved")
static_assert(offsetof(xapi_fut_table<int>, version) == 0);
MIRN_XAPI_FUT_SLOT(xapi_copy, 0);
MIRN_XAPI_FUT_SLOT(xapi_del, 1);
MIRN_XAPI_FUT_SLOT(xapi_set, 2);
MIRN_XAPI_FUT_SLOT(xapi_set_exception, 3);
MIRN_XAPI_FUT_SLOT(xapi_get_deprecated, 4);
MIRN_XAPI_FUT_SLOT(xapi_sync_deprecated, 5);
MIRN_XAPI_FUT_SLOT(xapi_add_notify_deprecated, 6);
MIRN_XAPI_FUT_SLOT(xapi_remove_notify, 7);
MIRN_XAPI_FUT_SLOT(xapi_copy_into, 8);
MIRN_XAPI_FUT_SLOT(xapi_add_notify, 9);
MIRN_XAPI_FUT_SLOT(xapi_try_exception, 10);
static_assert(sizeof(xapi_fut_table<int>) == 96);
static_assert(sizeof(xapi_fut<int>) == 16);
#undef MIRN_XAPI_FUT_SLOT

template <class T>
class pxtask : public ptask<int> {
public:
    pxtask(const executor &e, const xapi_fut<T> &target, const fut<T> &src)
        : ptask<int>(e), m_target(target.copy()), m_src(src)
    {
        ptask_void::depend_on_exception d(this);
        this->depend_on(m_src, d.flag());
    }
    ~pxtask() override { m_target.del(); }
    void dependency_failed() override { this->remove_notify(m_src); }
    void run() override
    {
        if (const exception *e = m_src.try_exception())
            m_target.set_exception(e->what());
        else
            m_target.set(m_src.get());
        complete(1);
    }

private:
    xapi_fut<T> m_target;
    fut<T> m_src;
};

// Completes `target` through its table once `src` completes.
template <class T>
fut<int> px(const executor &e, const xapi_fut<T> &target, const fut<T> &src)
{
    return ptask_return(new pxtask<T>(e, target, src));
}

// ---------------------------------------------------------------- rpc

// Pending remote calls keyed by call id. The id travels at the end of the
// request and of the reply as a packed unsigned 64-bit number. The owner's
// lock guards the map and the counter; futures complete outside it.
class rpc_call {
public:
    explicit rpc_call(rec_mutex *owner_lock) : m_lock(owner_lock) {}
    virtual ~rpc_call();
    rpc_call(const rpc_call &) = delete;
    rpc_call &operator=(const rpc_call &) = delete;

    fut<netbuf> add(netbuf &request);
    static void pop(netbuf &buffer, unsigned long long &id);
    // Unknown ids are dropped; an empty rest fails the call.
    void received(netbuf &reply);
    // Fails every pending call with `reason`.
    void clean(const std::string &reason);
    size_t pending_count() const;

private:
    unsigned long long m_next_id = 1;
    std::map<unsigned long long, fut<netbuf>> m_calls;
    rec_mutex *m_lock;
};

} // namespace mirn
