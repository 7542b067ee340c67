// Fuzz target: the one reader of what a client sends zvd
// (zvtools::zvd::decode_request, tools/common/zvd_protocol.cc) and the
// reader of zvd's answers, on any payload. Besides the sanitizers'
// findings it checks that:
// - nothing is thrown, and a refusal says why in one line (a version
//   mismatch carries the version that came instead);
// - an accepted request stays inside the protocol's bounds, and encoded
//   again it decodes to the same request, so that what zvd acts on is
//   what the frame says;
// - an accepted answer, encoded again, decodes to the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zvd_protocol.h"

using namespace zvtools::zvd;

namespace {

void check_refusal(const Decoded &decoded)
{
    if (decoded.fault == Fault::None)
        std::abort();
    if (decoded.fault == Fault::Version && decoded.version == kProtocolVersion)
        std::abort();
    if (decoded.fault != Fault::Version &&
        (decoded.why.empty() || decoded.why.find('\n') != std::string::npos))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kFrameMax)
        return 0;
    const std::string_view payload(reinterpret_cast<const char *>(data), size);
    try {
        Decoded decoded;
        std::optional<Request> request = decode_request(payload, decoded);
        if (!request) {
            check_refusal(decoded);
        } else {
            if (request->operands.size() > kMaxOperands)
                std::abort();
            for (const std::string &operand : request->operands)
                if (operand.empty() || operand.size() > kMaxOperandBytes ||
                    operand.find('\0') != std::string::npos)
                    std::abort();
            Decoded again;
            std::optional<Request> round = decode_request(encode_request(*request), again);
            if (!round || !(*round == *request))
                std::abort();
        }
        std::optional<Reply> reply = decode_reply(payload, decoded);
        if (!reply) {
            check_refusal(decoded);
        } else {
            Decoded again;
            std::optional<Reply> round = decode_reply(encode_reply(*reply), again);
            if (!round || !(*round == *reply))
                std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
