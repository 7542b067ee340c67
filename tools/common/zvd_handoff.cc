#include "zvd_handoff.h"

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"
#include "cli.h"
#include "operand_file.h"
#include "zvd_client.h"

namespace zvtools {

std::optional<int> zvpkg_through_zvd(const OperationCommand &command)
{
    constexpr const char *kTool = "zvpkg";
    constexpr const char *kExample = "sudo zvpkg -f PKG";
    zvd::Request request;
    request.op = command.op == Operation::Merge    ? zvd::Op::Merge
                 : command.op == Operation::Update ? zvd::Op::Update
                 : command.op == Operation::Remove ? zvd::Op::Remove
                 : command.op == Operation::Orphans ? zvd::Op::Orphans
                                                    : zvd::Op::Rollback;
    request.dry_run = command.dry_run;
    request.nodeps = command.nodeps;
    request.downgrade = command.downgrade;
    request.verbose = command.verbose;
    for (int i = 0; i < command.count; ++i)
        request.operands.emplace_back(command.operands[i]);
    // A dry run asks zvd first, so that one zvd cannot serve is the tool's
    // own from its start; a change opens its files first, so that a file
    // that cannot be opened is said whether zvd is there or not.
    zv::UniqueFd socket;
    if (command.dry_run) {
        socket = connect_to_zvd();
        if (!socket)
            return std::nullopt;
    }
    std::vector<zv::UniqueFd> files;
    std::vector<int> fds;
    if (request.op == zvd::Op::Merge || request.op == zvd::Op::Update) {
        for (int i = 0; i < command.count; ++i) {
            zv::UniqueFd fd;
            int error = 0;
            OpenResult opened = open_operand(command.operands[i], fd, error);
            if (opened != OpenResult::Ok) {
                print_open_failure(command.operands[i], opened, error);
                return kExitFailure;
            }
            fds.push_back(fd.get());
            files.push_back(std::move(fd));
        }
    }
    if (!socket) {
        socket = connect_to_zvd();
        if (!socket) {
            say_zvd_unreachable(kTool, kExample, errno);
            return kExitFailure;
        }
    }
    return exchange_with_zvd(kTool, socket.get(), std::move(request), fds);
}

} // namespace zvtools
