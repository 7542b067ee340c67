/*
 * Turns requests and replies into JSON text and back, and refuses a frame that differs from the
 * protocol in any field. Decoding runs in stages: open_frame parses the payload and checks version
 * and type, a Reader fetches the fields and remembers their names, and nothing_else then refuses
 * names that were not asked for. Requests also pass check_shape, which judges the fields together.
 * The first failure fills the caller's Decoded and ends the decoding. Since unknown fields are
 * refused, a new field has to be added to the encoder and the decoder together.
 */
#include "zvd_protocol.h"

#include "base/line_safe.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

namespace zvtools::zvd {
namespace {

using nlohmann::json;

// Serves both directions: op_name looks up the word for an operation, decode_request the operation
// for a word. An operation without a row would be encoded as "?" and refused on arrival. The count
// must match the rows, since a larger one leaves a null name for decode_request to compare with.
constexpr std::array<std::pair<Op, const char *>, 7> kOps = {{
    {Op::Merge, "merge"},
    {Op::Update, "update"},
    {Op::Remove, "remove"},
    {Op::Rollback, "rollback"},
    {Op::Orphans, "orphans"},
    {Op::Install, "install"},
    {Op::Upgrade, "upgrade"},
}};

// A reply's kind travels as the frame's "type". "request" is not among the names, so decode_reply
// refuses a request.
constexpr std::array<std::pair<ReplyKind, const char *>, 4> kReplies = {{
    {ReplyKind::Out, "out"},
    {ReplyKind::Err, "err"},
    {ReplyKind::Exit, "exit"},
    {ReplyKind::Refused, "refused"},
}};

// Bytes travel as JSON strings of the characters U+0000 to U+00FF, one per
// byte, so that any bytes (a file name, output that is not UTF-8) arrive
// as they were sent.
std::string bytes_to_text(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
    // the ASCII test below.
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            // The two-byte UTF-8 form of the character: byte 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9
            // (0x80 | 0x29). Raw bytes would not do, because dump() throws on a string that is not
            // valid UTF-8.
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// The bytes of such a string; false for a character above U+00FF.
bool text_to_bytes(const std::string &text, std::string &bytes)
{
    // After a false return `bytes` holds whatever was converted up to the bad character.
    bytes.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
            continue;
        }
        // 0xC2 and 0xC3 are the lead bytes of U+0080 to U+00FF; another lead byte means a
        // character that does not fit in one byte.
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size())
            return false;
        // Not tested for being a continuation byte: the text comes out of the JSON parser, which
        // accepts valid UTF-8 only.
        const auto next = static_cast<unsigned char>(text[++i]);
        // The reverse of the encoding: 0xC3 0xA9 gives (3 << 6) | 0x29, which is 0xE9.
        bytes += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
    }
    return true;
}

// Fetches typed fields from one frame. It only refers to the object and the Decoded, so both must
// outlive it. A method that fails has already recorded the reason, so callers can chain calls with
// || and simply return.
struct Reader {
    const json &object;
    Decoded &decoded;
    // The names asked for so far. The decoders start it with "v" and "type", which open_frame has
    // checked.
    std::set<std::string> seen;

    // Returns false in every case, so that a check can record its reason and leave in one
    // statement.
    bool fail(const std::string &why)
    {
        decoded.fault = Fault::Malformed;
        decoded.why = why;
        return false;
    }

    // Returns a pointer into the frame's object, or null with the missing field recorded as the
    // fault.
    const json *field(const char *name)
    {
        seen.insert(name);
        auto it = object.find(name);
        if (it == object.end()) {
            fail(std::string("the frame has no \"") + name + "\"");
            return nullptr;
        }
        return &*it;
    }

    // Nothing is converted: 0, 1 or "true" in place of a JSON boolean refuses the frame.
    bool boolean(const char *name, bool &out)
    {
        const json *value = field(name);
        if (!value)
            return false;
        if (!value->is_boolean())
            return fail(std::string("\"") + name + "\" is not true or false");
        out = value->get<bool>();
        return true;
    }

    // Takes the value itself, not a name to look up, so that it also serves the elements of
    // "operands"; `name` is only for the message.
    bool bytes(const json &value, const char *name, std::string &out)
    {
        if (!value.is_string() || !text_to_bytes(value.get_ref<const std::string &>(), out))
            return fail(std::string("\"") + name + "\" is not a string of bytes");
        return true;
    }

    // Both bounds are allowed values. A number written as 3.0 is no integer to the JSON library
    // and is refused.
    bool integer(const char *name, int64_t low, int64_t high, int64_t &out)
    {
        const json *value = field(name);
        if (!value)
            return false;
        if (!value->is_number_integer())
            return fail(std::string("\"") + name + "\" is not a whole number");
        // An unsigned number too big for int64_t turns negative here, and the low bound of 0 that
        // both callers pass then refuses it: 18446744073709551615 reads as -1.
        out = value->get<int64_t>();
        if (out < low || out > high)
            return fail(std::string("\"") + name + "\" is out of its bounds");
        return true;
    }

    // A field of the frame that this protocol does not know refuses it:
    // nothing a client adds is quietly ignored.
    bool nothing_else()
    {
        // Must run after the last field has been fetched; a field looked up later would still
        // count as unknown here.
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (seen.count(it.key()))
                continue;
            if (it.key() == "uid")
                return fail("a request cannot name a uid: zvd acts for the uid the kernel "
                            "gives it");
            // The refusal is one line, whatever the name holds.
            return fail("the frame has a field that is not part of the protocol: " +
                        zv::line_safe(it.key().substr(0, 64).c_str()));
        }
        return true;
    }
};

// Parses the payload and checks its version and type: the object, or
// null with `decoded` filled in.
std::optional<json> open_frame(std::string_view payload, const char *type, Decoded &decoded)
{
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested
    // next.
    json object = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        decoded.fault = Fault::NotJson;
        decoded.why = "the frame is not a JSON object";
        return std::nullopt;
    }
    auto v = object.find("v");
    if (v == object.end() || !v->is_number_integer()) {
        decoded.fault = Fault::Malformed;
        decoded.why = "the frame has no protocol version \"v\"";
        return std::nullopt;
    }
    // Checked before the type and the other fields, so that a peer of another version is told
    // about the version and not about a field that version may have changed. `why` stays empty;
    // version_mismatch_line makes the text from the number.
    if (v->get<int64_t>() != kProtocolVersion) {
        decoded.fault = Fault::Version;
        decoded.version = v->get<int64_t>();
        return std::nullopt;
    }
    auto t = object.find("type");
    // With a null `type` any string passes, and the caller has to check the name itself, as
    // decode_reply does.
    if (t == object.end() || !t->is_string() || (type && t->get_ref<const std::string &>() != type)) {
        decoded.fault = Fault::Malformed;
        decoded.why = type ? std::string("the frame is not a \"") + type + "\""
                           : "the frame has no \"type\"";
        return std::nullopt;
    }
    return object;
}

// What each operation takes: operands or none, the change options or
// the repository options.
bool check_shape(const Request &r, Reader &reader)
{
    const bool by_repository = r.op == Op::Install || r.op == Op::Upgrade;
    const bool needs_operands =
        r.op != Op::Rollback && r.op != Op::Orphans && r.op != Op::Upgrade;
    // Equal values are the two wrong cases: Remove without operands is true == true, Rollback with
    // one is false == false.
    if (needs_operands == r.operands.empty())
        return reader.fail(needs_operands ? "the request names nothing to work on"
                                          : std::string("\"") + op_name(r.op) +
                                                "\" takes no operands");
    if (by_repository && (r.nodeps || r.downgrade))
        return reader.fail("\"nodeps\" and \"downgrade\" go only with the changes of files and names");
    if (!by_repository && (r.refresh || r.offline))
        return reader.fail("\"refresh\" and \"offline\" go only with \"install\" and \"upgrade\"");
    if (r.refresh && r.offline)
        return reader.fail("\"refresh\" and \"offline\" exclude each other");
    // Exactly 4096 bytes still pass. A NUL can arrive because U+0000 is a legal character in a
    // JSON string, and it would cut the name short wherever it is used as a C string.
    for (const std::string &operand : r.operands)
        if (operand.empty() || operand.size() > kMaxOperandBytes ||
            operand.find('\0') != std::string::npos)
            return reader.fail("an operand is empty, longer than 4096 bytes or holds a NUL byte");
    return true;
}

} // namespace

// Counts operands only where they are files: an Update of three files gives 3, an Install of three
// names gives 0.
size_t descriptors_of(const Request &request)
{
    return request.op == Op::Merge || request.op == Op::Update ? request.operands.size() : 0;
}

const char *op_name(Op op)
{
    for (const auto &[value, name] : kOps)
        if (value == op)
            return name;
    return "?";
}

std::string encode_request(const Request &r)
{
    // Made an array explicitly: a default json value is null, and with no operands it would stay
    // null, which decode_request refuses.
    json operands = json::array();
    for (const std::string &operand : r.operands)
        operands.push_back(bytes_to_text(operand));
    json object = {
        {"v", kProtocolVersion},
        {"type", "request"},
        {"op", op_name(r.op)},
        {"system", r.system},
        {"dry_run", r.dry_run},
        {"nodeps", r.nodeps},
        {"downgrade", r.downgrade},
        {"verbose", r.verbose},
        {"refresh", r.refresh},
        {"offline", r.offline},
        {"operands", operands},
        {"out_terminal", r.out_terminal},
        {"err_terminal", r.err_terminal},
        {"columns", r.columns},
        {"no_color", r.no_color},
        {"utf8", r.utf8},
    };
    return object.dump();
}

std::string encode_reply(const Reply &reply)
{
    json object = {{"v", kProtocolVersion}};
    for (const auto &[kind, name] : kReplies)
        if (kind == reply.kind)
            object["type"] = name;
    // A frame carries either "status" or "data", never both; decode_reply would refuse the extra
    // one as unknown.
    if (reply.kind == ReplyKind::Exit)
        object["status"] = reply.status;
    else
        object["data"] = bytes_to_text(reply.data);
    return object.dump();
}

std::optional<Request> decode_request(std::string_view payload, Decoded &decoded)
{
    // Clears the fault of an earlier call, so that a Decoded can be used again.
    decoded = Decoded{};
    std::optional<json> object = open_frame(payload, "request", decoded);
    if (!object)
        return std::nullopt;
    Reader reader{*object, decoded, {"v", "type"}};
    Request r;
    const json *op = reader.field("op");
    if (!op)
        return std::nullopt;
    bool known = false;
    // An "op" that is not a string matches no row and ends in the same refusal as an unknown word.
    for (const auto &[value, name] : kOps)
        if (op->is_string() && op->get_ref<const std::string &>() == name) {
            r.op = value;
            known = true;
        }
    if (!known) {
        reader.fail("\"op\" is not an operation of zvd");
        return std::nullopt;
    }
    // Read into a wide integer first; once it is known to lie within 0 to 65535, the cast to
    // uint16_t below loses nothing.
    int64_t columns = 0;
    // The || chain stops at the first bad field, so `why` names that one.
    if (!reader.boolean("system", r.system) || !reader.boolean("dry_run", r.dry_run) ||
        !reader.boolean("nodeps", r.nodeps) || !reader.boolean("downgrade", r.downgrade) ||
        !reader.boolean("verbose", r.verbose) || !reader.boolean("refresh", r.refresh) ||
        !reader.boolean("offline", r.offline) || !reader.boolean("out_terminal", r.out_terminal) ||
        !reader.boolean("err_terminal", r.err_terminal) ||
        !reader.integer("columns", 0, 65535, columns) || !reader.boolean("no_color", r.no_color) ||
        !reader.boolean("utf8", r.utf8))
        return std::nullopt;
    r.columns = static_cast<uint16_t>(columns);
    const json *operands = reader.field("operands");
    if (!operands)
        return std::nullopt;
    // The length of the list is checked before a single operand is converted.
    if (!operands->is_array() || operands->size() > kMaxOperands) {
        reader.fail("\"operands\" is not a list of at most 256 strings");
        return std::nullopt;
    }
    for (const json &item : *operands) {
        std::string operand;
        if (!reader.bytes(item, "operands", operand))
            return std::nullopt;
        r.operands.push_back(std::move(operand));
    }
    // The order counts: every known field has been looked up by now, and check_shape needs the
    // complete request.
    if (!reader.nothing_else() || !check_shape(r, reader))
        return std::nullopt;
    return r;
}

std::optional<Reply> decode_reply(std::string_view payload, Decoded &decoded)
{
    decoded = Decoded{};
    // Null because a reply's type is one of several names, matched against kReplies below.
    std::optional<json> object = open_frame(payload, nullptr, decoded);
    if (!object)
        return std::nullopt;
    Reader reader{*object, decoded, {"v", "type"}};
    // Relies on open_frame having found "type" to be a string: operator[] would insert a null for
    // a missing key, and get_ref would throw on it.
    const std::string &type = (*object)["type"].get_ref<const std::string &>();
    Reply reply;
    bool known = false;
    for (const auto &[kind, name] : kReplies)
        if (type == name) {
            reply.kind = kind;
            known = true;
        }
    if (!known) {
        reader.fail("the frame's \"type\" is not one zvd sends");
        return std::nullopt;
    }
    // The status is held to 0 to 255, the range a process can report on exit, so the client can
    // return it as its own.
    if (reply.kind == ReplyKind::Exit) {
        int64_t status = 0;
        if (!reader.integer("status", 0, 255, status))
            return std::nullopt;
        reply.status = static_cast<int>(status);
    } else {
        const json *data = reader.field("data");
        if (!data || !reader.bytes(*data, "data", reply.data))
            return std::nullopt;
    }
    if (!reader.nothing_else())
        return std::nullopt;
    return reply;
}

// For `peer` "zvd" and version 2 the line begins "zvd speaks protocol version 2 and this side
// version 1".
std::string version_mismatch_line(const char *peer, int64_t version)
{
    std::string line = peer;
    line += " speaks protocol version ";
    line += std::to_string(version);
    line += " and this side version ";
    line += std::to_string(kProtocolVersion);
    line += "; install zvd and the tools of one release";
    return line;
}

std::string frame(std::string_view payload)
{
    // The length takes 32 bits, highest byte first: a payload of 300 bytes starts with 00 00 01
    // 2C. The size is not compared with kFrameMax here.
    const auto n = static_cast<uint32_t>(payload.size());
    std::string out;
    out.reserve(payload.size() + 4);
    out += static_cast<char>(n >> 24);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    out.append(payload);
    return out;
}

} // namespace zvtools::zvd
