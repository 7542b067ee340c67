// What a worker does for its client, once the request is read and its
// package files are copied: the change, made by the tools' own engine
// (zvpkg's forms, the orphans among them) or by zvget's own code (install
// by name, upgrade), for the client's uid, with standard output and
// standard error already pointed at the client.
#pragma once

#include <cstdint>
#include <vector>

#include "base/unique_fd.h"
#include "zvd_config.h"
#include "zvd_protocol.h"

// zvget's command line, built into zvd (tools/zvget.cc).
int zvget_main(int argc, char **argv);

namespace zvd {

// Runs `request` for `uid` (the system istore when request.system, which
// the caller allows for root alone); `files` are the private copies of
// the file operands, in order. Returns the tool's exit status.
int run_request(const zvtools::zvd::Request &request, uint32_t uid,
                const std::vector<zv::UniqueFd> &files, const Config &config);

} // namespace zvd
