// zvquery -k: the verification of merged packages against their records
// (zv_verify_package), in plain text or as JSON.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "installed_record.h"
#include "json_output.h"
#include "query.h"
#include "tool_output.h"
#include "zarvane_check.h"

using namespace zvtools;

namespace zvquery {

namespace {

constexpr const char *kTool = "zvquery";

// Owner of a verification filled by zv_verify_package.
struct Verification {
    // Zeroed, so that `message` and the other pointers are null, not indeterminate, until
    // zv_verify_package fills them.
    zv_verification v{};
    ~Verification() { zv_free_verification(&v); }
};

} // namespace

int verify(const Asked &asked, const std::vector<const char *> &operands,
           const std::vector<Listed> &all)
{
    // Moves only from success to failure. One bad package does not stop the rest from being
    // checked, and a later intact one does not reset the status.
    int status = kExitOk;
    Json packages = Json::array();

    auto check_one = [&](const std::optional<PackageName> &pkg, const char *operand) {
        Json item = Json::object();
        // `operand` is read only here, for a name that did not resolve. That is why the loop over
        // `all`, which always passes a package, can give nullptr for it.
        if (!pkg) {
            status = kExitFailure;
            set_text(item, "operand", operand);
            item["intact"] = false;
            item["error"] = "not merged";
            packages.push_back(std::move(item));
            return;
        }
        set_text(item, "repo", pkg->repo.c_str());
        set_text(item, "name", pkg->name.c_str());
        Verification found;
        int result = zv_verify_package(&asked.ctx, pkg->repo.c_str(), pkg->name.c_str(), &found.v);
        // Any other result means that no comparison was made, so the item gets an "error" and no
        // "differences". The message goes to print_error in JSON mode too.
        if (result != ZV_VERIFY_INTACT && result != ZV_VERIFY_DIFFERS) {
            status = kExitFailure;
            if (found.v.message)
                print_error("%s", found.v.message);
            else
                print_error("%s: out of memory", pkg->label().c_str());
            item["intact"] = false;
            item["error"] = result == ZV_VERIFY_NO_MEMORY ? "out of memory" : "no readable record";
            packages.push_back(std::move(item));
            return;
        }
        // The Json keeps its own copy of the text; `found` is freed when this call ends.
        item["version"] = found.v.version;
        if (result == ZV_VERIFY_DIFFERS)
            status = kExitFailure;
        Json list = Json::array();
        for (std::size_t i = 0; i < found.v.count; ++i) {
            const zv_difference &d = found.v.items[i];
            // Plain lines are printed as they are found and `list` stays empty, since the document
            // is printed only for JSON.
            if (!asked.json) {
                std::printf("%s\n", zv_difference_line(&d));
                continue;
            }
            Json diff = Json::object();
            set_text(diff, "path", d.path);
            diff["problem"] = zv_difference_aspect(d.kind);
            diff["detail"] = zv_difference_detail(&d);
            list.push_back(std::move(diff));
        }
        item["intact"] = result == ZV_VERIFY_INTACT;
        // A null error with "intact" false means that files differ; an error text means that the
        // package could not be checked.
        item["error"] = nullptr;
        item["differences"] = std::move(list);
        packages.push_back(std::move(item));
    };

    // With no operands and an empty index nothing is checked, so the result is success, and in
    // JSON "intact" is true beside an empty array.
    if (operands.empty()) {
        for (const Listed &l : all)
            check_one(PackageName{l.repo, l.name}, nullptr);
    } else {
        for (const char *operand : operands)
            check_one(resolve_package(asked.ctx, kTool, operand, asked.where), operand);
    }
    if (asked.json)
        print_json(Json{{"intact", status == kExitOk}, {"packages", std::move(packages)}});
    return status;
}

} // namespace zvquery
