// The boundary of the C interface. An entry point whose body is C++ that
// may allocate runs it through at_c_boundary: what it throws (the library
// throws nothing but std::bad_alloc, when memory runs out) ends the call
// with the entry point's failing result and errno ENOMEM, and never
// reaches the C caller, whose frames cannot be unwound.
#pragma once

#include <cerrno>
#include <type_traits>

namespace zv {

// fn(), or `on_exception` when it throws.
template <class Fn, class R = std::invoke_result_t<Fn &>>
R at_c_boundary(R on_exception, Fn &&fn) noexcept
{
    try {
        return fn();
    } catch (...) {
        errno = ENOMEM;
        return on_exception;
    }
}

// fn() for an entry point with no result, or for work that may be left
// undone (a clean-up after a failure).
template <class Fn>
void at_c_boundary(Fn &&fn) noexcept
{
    try {
        fn();
    } catch (...) {
        errno = ENOMEM;
    }
}

} // namespace zv
