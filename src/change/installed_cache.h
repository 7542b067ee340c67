// The installed set kept between changes: the packages of a store as
// read_merged_packages reads them, written by a change for the store its
// commit leaves, so that the next change of the istore (when the journal
// vouches that nothing changed the store since) reads one file instead
// of every package directory and record. One package a line, its
// relations on the lines after it:
//
//   pkg r|m|u REPO NAME VERSION [d] (record read, missing, unreadable;
//                                    d: it came as a dependency)
//   dep NAME VERSION
//   conf NAME VERSION
//
// Fields are escaped as the transaction's own files escape them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "change/installed_set.h"

struct zv_change;

namespace zv::change {

// The lines of one package (its "pkg" line and its relations) in a kept
// text, as byte offsets.
struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::string format_installed(const std::vector<MergedPackage> &merged);

// False when the text is not one format_installed writes. With `blocks`,
// each package's lines in `text`, one span for each package of `out`.
bool parse_installed(std::string_view text, std::vector<MergedPackage> &out,
                     std::vector<TextSpan> *blocks = nullptr);

// The installed set of the store once the planned change is made: what
// it holds now, less what the change removes or replaces, with what it
// merges or updates, from their manifests.
std::vector<MergedPackage> installed_after(const zv_change &change);

// format_installed(installed_after(change)), byte for byte. When the
// change read its set from a kept text, the lines of the packages it
// leaves as they are are copied from that text, so that the cost follows
// the change rather than the size of the istore.
std::string installed_text_after(const zv_change &change);

} // namespace zv::change
