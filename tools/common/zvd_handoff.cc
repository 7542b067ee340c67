#include "zvd_handoff.h"

#include <vector>

#include "base/unique_fd.h"
#include "cli.h"
#include "operand_file.h"
#include "zvd_client.h"

namespace zvtools {

int zvpkg_through_zvd(const OperationCommand &command)
{
    zvd::Request request;
    request.op = command.op == Operation::Merge    ? zvd::Op::Merge
                 : command.op == Operation::Update ? zvd::Op::Update
                 : command.op == Operation::Remove ? zvd::Op::Remove
                                                   : zvd::Op::Rollback;
    request.dry_run = command.dry_run;
    request.nodeps = command.nodeps;
    request.downgrade = command.downgrade;
    request.verbose = command.verbose;
    for (int i = 0; i < command.count; ++i)
        request.operands.emplace_back(command.operands[i]);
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
    return run_through_zvd("zvpkg", "sudo zvpkg -f PKG", std::move(request), fds);
}

} // namespace zvtools
