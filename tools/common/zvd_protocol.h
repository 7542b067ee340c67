// What zvd and its clients (zvpkg, zvget run without root) say to each
// other on zvd's socket: frames of a 4-byte big-endian length and that
// many bytes of one JSON object, at most kFrameMax bytes, each with the
// protocol version "v". A client sends one request (with the descriptors
// of its package files, SCM_RIGHTS, on the same message); zvd answers with
// the bytes the tool would have written on standard output and standard
// error, in order, and then the exit status, or with one refusal. The
// frames are described in zvd(8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvtools::zvd {

inline constexpr int kProtocolVersion = 1;
// The payload of one frame, without its length.
inline constexpr size_t kFrameMax = 64 * 1024;
// What one request may name.
inline constexpr size_t kMaxOperands = 256;
inline constexpr size_t kMaxOperandBytes = 4096;

// What a request asks for: zvpkg's -f, -u, -x, --rollback and -x
// --orphans (zvget --autoremove), zvget's install by name and --upgrade.
// An operation added later keeps the protocol's version: a daemon that
// does not know it refuses the request as not its operation.
enum class Op { Merge, Update, Remove, Rollback, Orphans, Install, Upgrade };

struct Request {
    Op op = Op::Merge;
    // The system istore instead of the caller's own (uid 0 only).
    bool system = false;
    bool dry_run = false;
    bool nodeps = false;
    bool downgrade = false;
    bool verbose = false;
    bool refresh = false;   // zvget --refresh
    bool offline = false;   // zvget --offline
    // Merge and Update: the files' names as the user gave them (one
    // descriptor each, in this order, comes with the frame); Remove and
    // Install: package names (Install: NAME, NAME=X.Y.Z ...).
    std::vector<std::string> operands;
    // What the client's output is, so that the tool's output is drawn for
    // it as the tool would draw it (colour, progress lines, the marks).
    bool out_terminal = false;
    bool err_terminal = false;
    uint16_t columns = 0;
    bool no_color = false;   // NO_COLOR is set and not empty
    bool utf8 = false;       // the client's character set is UTF-8 (LC_CTYPE)

    bool operator==(const Request &) const = default;
};

// How many descriptors come with a request: one per file operand.
size_t descriptors_of(const Request &request);

// "merge", "update", ... as requests and the log name them.
const char *op_name(Op op);

// The frames zvd sends.
enum class ReplyKind { Out, Err, Exit, Refused };

struct Reply {
    ReplyKind kind = ReplyKind::Out;
    std::string data;   // Out and Err: bytes; Refused: the refusal's line
    int status = 0;     // Exit

    bool operator==(const Reply &) const = default;
};

// Why a payload was refused. Version: a frame of another protocol
// version (`version` holds it); the others: not a frame of this protocol.
enum class Fault { None, NotJson, Version, Malformed };

struct Decoded {
    Fault fault = Fault::None;
    int64_t version = 0;   // the frame's "v" (Version)
    std::string why;       // one line, for Malformed and NotJson
};

// The JSON payload of a request (without the length); every field is
// written, so that a payload decodes to the request it was made from.
std::string encode_request(const Request &request);
std::string encode_reply(const Reply &reply);

// The one reader of what a client sends: `payload` is one frame's bytes
// without the length. Returns the request, or nothing with `decoded`
// saying why: a field missing, unknown, of the wrong type or out of its
// bounds refuses the whole frame.
std::optional<Request> decode_request(std::string_view payload, Decoded &decoded);
std::optional<Reply> decode_reply(std::string_view payload, Decoded &decoded);

// The line that says two protocol versions differ, from the side that
// speaks kProtocolVersion ("zvd" or the tool).
std::string version_mismatch_line(const char *peer, int64_t version);

// The 4-byte big-endian length and `payload`: one frame on the wire.
std::string frame(std::string_view payload);

} // namespace zvtools::zvd
