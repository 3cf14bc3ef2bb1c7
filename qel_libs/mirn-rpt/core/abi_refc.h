#pragma once
// mirn_abi::refc_obj<T>: a one-pointer reference to a counted interface of
// the plug-in boundary (AddRef in slot 0, Release in slot 1).
//
// Unlike mirn::refc_obj it never deletes the object: the object's Release
// does that when its own count reaches 0, on whichever side of the boundary
// made it. Building from a raw pointer or copying takes a reference;
// assigning takes the new one before releasing the old; a reset clears the
// pointer before the old object's Release runs. A handle is not safe for
// concurrent modification; distinct handles may be used from any thread.
#include "exception.h"

#include <utility>

namespace mirn_abi {

template <class T>
class refc_obj {
public:
    refc_obj() = default;
    refc_obj(T *p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    refc_obj(const refc_obj &other) : refc_obj(other.m_p) {}
    refc_obj(refc_obj &&other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~refc_obj() { reset(); }

    refc_obj &operator=(const refc_obj &other)
    {
        if (other.m_p)
            other.m_p->AddRef();
        T *old = std::exchange(m_p, other.m_p);
        if (old)
            old->Release();
        return *this;
    }
    refc_obj &operator=(refc_obj &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }

    void reset()
    {
        if (T *old = std::exchange(m_p, nullptr))
            old->Release();
    }

    T *get() const
    {
        if (!m_p)
            throw mirn::exception::function("get");
        return m_p;
    }
    T *raw() const { return m_p; }
    T *operator->() const { return get(); }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T *m_p = nullptr;
};

} // namespace mirn_abi
