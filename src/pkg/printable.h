// Texts handed to "%s" are never null: a missing one prints as "(null)".
#pragma once

namespace zv {

inline const char *printable(const char *text) { return text ? text : "(null)"; }

} // namespace zv
