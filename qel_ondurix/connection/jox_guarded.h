#pragma once
// A step whose failure must not stop its caller: a log line, a notification
// to a listener that may have gone, a clean-up on the way out.
namespace qel_jox {

template <class F>
void guarded(F &&f)
{
    try {
        f();
    } catch (...) {
    }
}

} // namespace qel_jox
