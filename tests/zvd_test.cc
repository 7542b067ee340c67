// zvd from the outside: users without root change their own istores
// through it with zvpkg, each one's change reaching their istore alone;
// what the tool prints is what it prints through sudo; bad frames and bad
// descriptors are refused while zvd keeps serving; a client gone before
// the commit aborts the change; a worker killed mid-change leaves an
// istore that the next request recovers.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "support/zvd_helpers.h"

using namespace zvtest;

namespace {

#define EXPECT_HAS(text, part) \
    EXPECT_NE((text).find(part), std::string::npos) << "missing \"" << (part) << "\" in:\n" << (text)

std::string store_of(uint32_t uid) { return "/zarvane/usr/store/" + std::to_string(uid); }

// Every "1001" of a text as "1000", to hold one user's output against
// another's.
std::string as_uid_1000(std::string text)
{
    for (size_t at; (at = text.find("1001")) != std::string::npos;)
        text.replace(at, 4, "1000");
    return text;
}

// Each command run by uid 1001 through zvd answers as when root runs it
// for uid 1000 (through sudo): the same status and, uid for uid, the same
// words.
void expect_zvd_says_what_sudo_says(const std::vector<std::vector<std::string>> &commands)
{
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command.back());
        ToolRun sudo = run_tool("zvpkg", command);
        ToolRun through_zvd = run_as_user(1001, "zvpkg", command);
        EXPECT_EQ(through_zvd.status, sudo.status) << through_zvd;
        EXPECT_EQ(as_uid_1000(through_zvd.out), sudo.out);
        EXPECT_EQ(as_uid_1000(through_zvd.err), sudo.err);
    }
}

// A request frame written by hand, as zvd(8) gives the format.
std::string request_json(const std::string &op, const std::vector<std::string> &operands,
                         const std::string &extra = "", bool system = false)
{
    std::string list;
    for (const std::string &o : operands)
        list += (list.empty() ? "\"" : ",\"") + o + "\"";
    return "{\"v\":1,\"type\":\"request\",\"op\":\"" + op + "\",\"system\":" +
           (system ? "true" : "false") +
           ",\"dry_run\":false,\"nodeps\":false,\"downgrade\":false,\"verbose\":false,"
           "\"refresh\":false,\"offline\":false,\"operands\":[" + list +
           "],\"out_terminal\":false,\"err_terminal\":false,\"columns\":0,\"no_color\":false,\"utf8\":false" +
           extra + "}";
}

std::string framed(const std::string &payload)
{
    const auto n = static_cast<uint32_t>(payload.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                       static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
    return out + payload;
}

// What a raw client sends: bytes, the descriptors it opens (as the user)
// to go with them, and whether it closes at once instead of reading.
struct RawSend {
    std::string bytes;
    std::function<std::vector<int>()> open_fds = [] { return std::vector<int>{}; };
    bool close_at_once = false;
    bool end_writing = false;   // shut the writing half after the bytes
};

// Connects to zvd as `uid`, sends, and returns everything zvd sent back
// until it closed the connection.
std::string raw_exchange(uint32_t uid, const RawSend &send)
{
    int answer = ::memfd_create("zvd-answer", MFD_CLOEXEC);
    run_as(uid, uid, [&] {
        int fd = connect_unix(kZvdSocket);
        if (fd < 0)
            return 2;
        std::vector<int> fds = send.open_fds ? send.open_fds() : std::vector<int>{};
        iovec iov{const_cast<char *>(send.bytes.data()), send.bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // A send zvd has shut out (a stopping worker shuts its reading
        // half, and the send fails) still leaves zvd's answer to be read,
        // as zvpkg reads it.
        const bool sent =
            ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(send.bytes.size());
        if (send.close_at_once)
            return sent ? 0 : 3;
        if (send.end_writing)
            ::shutdown(fd, SHUT_WR);
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            (void)!::write(answer, buf, static_cast<size_t>(n));
        return sent ? 0 : 3;
    });
    std::string text = slurp_fd(answer);
    ::close(answer);
    return text;
}

class ZvdTest : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
        ASSERT_EQ(::chmod("/tmp", 01777), 0);
        greet_ = pack(package("zvgreet", "1.0.0"));
        greet2_ = pack(package("zvgreet", "2.0.0"));
        hello_ = pack(package("zvhello", "1.0.0"));
        for (const std::string &p : {greet_, greet2_, hello_})
            ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    }

    static PackageSource package(const std::string &name, const std::string &version)
    {
        return {name, version, "demo", "",
                {{"usr/share/" + name + "/greeting", name + " " + version + "\n"}}};
    }

    std::string pack(const PackageSource &src)
    {
        std::string dir = write_package_source(src);
        ToolRun run = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"});
        EXPECT_EQ(run.status, 0) << run;
        return "/tmp/pkgs/" + src.name + "-" + src.version + ".tar.gz";
    }

    // The names merged in a user's istore, as zvquery lists them to root.
    static std::string listed(uint32_t uid)
    {
        ToolOptions root;
        root.env = {"SUDO_UID=" + std::to_string(uid)};
        return run_tool("zvquery", {"-l"}, root).out;
    }

    // zvquery -k, as root: the merged packages' files are whole.
    static void expect_whole(uint32_t uid)
    {
        ToolOptions root;
        root.env = {"SUDO_UID=" + std::to_string(uid)};
        ToolRun verify = run_tool("zvquery", {"-k"}, root);
        EXPECT_EQ(verify.status, 0) << verify;
    }

    PrivateEtc etc_;
    std::string greet_, greet2_, hello_;
};

TEST_F(ZvdTest, UsersChangeTheirOwnIstoresAtOnceAndSeeWhatSudoShows)
{
    Zvd zvd;
    // 1000 and 1001 at the same time, each with a change of its own.
    auto at_once = [&](const std::vector<std::string> &one, const std::vector<std::string> &two) {
        auto first = std::async(std::launch::async, [&] { return run_as_user(1000, "zvpkg", one); });
        auto second = std::async(std::launch::async, [&] { return run_as_user(1001, "zvpkg", two); });
        return std::pair{first.get(), second.get()};
    };
    auto [merged1, merged2] = at_once({"-f", greet_}, {"-f", hello_});
    EXPECT_EQ(merged1.status, 0) << merged1;
    EXPECT_EQ(merged1.out, "[*] Merged demo/zvgreet 1.0.0 into the istore of uid 1000\n");
    EXPECT_EQ(merged2.status, 0) << merged2;
    EXPECT_EQ(merged2.out, "[*] Merged demo/zvhello 1.0.0 into the istore of uid 1001\n");
    auto [updated1, removed2] = at_once({"-u", greet2_}, {"-x", "zvhello"});
    EXPECT_EQ(updated1.status, 0) << updated1;
    EXPECT_EQ(removed2.status, 0) << removed2;
    EXPECT_EQ(listed(1000), "demo/zvgreet 2.0.0\n");
    EXPECT_EQ(listed(1001), "");
    // Each istore is its user's, and nobody's change reached the system's.
    EXPECT_EQ(owner_of(store_of(1000)), 1000u);
    EXPECT_EQ(owner_of(store_of(1001)), 1001u);
    EXPECT_FALSE(exists("/zarvane/sys/store/demo"));
    expect_whole(1000);

    // The same commands through sudo for 1000 and through zvd for 1001
    // give the same bytes and the same status.
    ASSERT_EQ(run_tool("zvpkg", {"-x", "zvgreet"}).status, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"-f", greet_},
        {"-f", greet_},                         // merged already: refused
        {"-f", greet_, "/tmp/pkgs/missing.tar.gz"},
        {"-V", "-u", greet2_},
        {"-u", greet_},                         // a downgrade, refused
        {"--downgrade", "-u", greet_},
        {"-x", "nothere"},
        {"-x", "zvgreet"},
        {"--rollback"},
        {"--nodeps", "-x", "zvgreet"},
    };
    expect_zvd_says_what_sudo_says(commands);
    EXPECT_EQ(listed(1001), listed(1000));
    expect_whole(1001);
}

// A user's dry run is zvd's while zvd is there, so that it reads what
// root's reads (what a rollback keeps is root's), and the user's own
// without it, as before.
TEST_F(ZvdTest, AUsersDryRunIsPlannedByZvdAsRootPlansIt)
{
    Zvd zvd;
    // The same istore for 1000, through sudo, and 1001, through zvd: one
    // update to take back.
    ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"-f", greet_}, std::vector<std::string>{"-u", greet2_}}) {
        ASSERT_EQ(run_tool("zvpkg", command).status, 0);
        ASSERT_EQ(run_as_user(1001, "zvpkg", command).status, 0);
    }
    const std::vector<std::vector<std::string>> commands = {
        {"-n", "--rollback"},
        {"-n", "-V", "-f", hello_},
        {"-n", "-x", "zvgreet", "nothere"},
        // The file is opened once zvd is found, and said as zvpkg says it.
        {"-n", "-f", hello_, "/tmp/pkgs/missing.tar.gz"},
    };
    expect_zvd_says_what_sudo_says(commands);
    EXPECT_HAS(run_tool("zvpkg", {"-n", "--rollback"}).out,
               "Would downgrade demo/zvgreet from 2.0.0 to 1.0.0");
    // The log tells a dry run from a change.
    EXPECT_HAS(read_file("/tmp/zvd.log"), "uid 1001 rollback -: dry run, exit status 0");
    EXPECT_EQ(listed(1001), "demo/zvgreet 2.0.0\n");

    ASSERT_EQ(zvd.stop(), 0);
    ToolRun local = run_as_user(1001, "zvpkg", {"-n", "-x", "zvgreet"});
    EXPECT_EQ(local.status, 0) << local;
    EXPECT_HAS(local.out, "Would remove demo/zvgreet 2.0.0 from the istore of uid 1001");
    ToolRun rollback = run_as_user(1001, "zvpkg", {"-n", "--rollback"});
    EXPECT_EQ(rollback.status, 1) << rollback;
    EXPECT_HAS(rollback.err, "only root can read what is kept of its last change");
}

TEST_F(ZvdTest, RefusesBadFramesAndDescriptorsAndKeepsServing)
{
    Zvd zvd;
    write_file("/tmp/user-file", "x");
    ASSERT_EQ(::chown("/tmp/user-file", 1000, 1000), 0);
    ASSERT_EQ(::mkfifo("/tmp/fifo", 0666), 0);
    const std::string merge = framed(request_json("merge", {"p.tar.gz"}));
    auto one = [](std::function<int()> open_it) {
        return [open_it] { return std::vector<int>{open_it()}; };
    };
    const std::string pkg = greet_;
    struct Case {
        const char *what;
        RawSend send;
        const char *refusal;
    };
    const std::vector<Case> cases = {
        {"frame too long", {std::string("\x00\x10\x00\x00", 4) + "{}"}, "longer than 65536 bytes"},
        {"truncated", {std::string("\x00\x00\x00\x64", 4) + "{\"v\":1", {}, false, true},
         "the frame is cut short"},
        {"not JSON", {framed("hello")}, "the frame is not a JSON object"},
        {"wrong version", {framed("{\"v\":2,\"type\":\"request\"}")},
         "the client speaks protocol version 2 and this side version 1"},
        {"names a uid", {framed(request_json("remove", {"zvgreet"}, ",\"uid\":1001"))},
         "a request cannot name a uid"},
        // The refusal stays one line whatever the name of the field holds.
        {"a field of its own, with a newline in its name",
         {framed(request_json("remove", {"zvgreet"}, ",\"a\\nb\":1"))},
         "a field that is not part of the protocol: a\\\\x0ab\""},
        {"unknown operation", {framed(request_json("delete", {"zvgreet"}))},
         "\\\"op\\\" is not an operation of zvd"},
        {"system istore", {framed(request_json("remove", {"zvgreet"}, "", true))},
         "uid 1000 may change only its own istore through zvd"},
        {"O_PATH", {merge, one([pkg] { return ::open(pkg.c_str(), O_PATH); })},
         "it is open only as a path (O_PATH)"},
        {"write-only", {merge, one([] { return ::open("/tmp/user-file", O_WRONLY); })},
         "it is open for writing only"},
        {"FIFO", {merge, one([] { return ::open("/tmp/fifo", O_RDONLY | O_NONBLOCK); })},
         "it is a FIFO"},
        {"directory", {merge, one([] { return ::open("/tmp", O_RDONLY | O_DIRECTORY); })},
         "it is a directory"},
        {"socket", {merge, one([] {
              int pair[2];
              ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
              return pair[0];
          })},
         "it is a socket"},
        {"device", {merge, one([] { return ::open("/dev/null", O_RDONLY); })},
         "it is not a regular file"},
        // Its size says 0, and reading gives more: a file that grows.
        {"grows while read", {merge, one([] { return ::open("/proc/self/status", O_RDONLY); })},
         "it grew while it was read"},
        {"too many descriptors", {merge, [pkg] {
              return std::vector<int>(33, ::open(pkg.c_str(), O_RDONLY));
          }},
         "more descriptors came with the frame than are allowed"},
        {"fewer descriptors than files",
         {framed(request_json("merge", {"a.tar.gz", "b.tar.gz"})),
          one([pkg] { return ::open(pkg.c_str(), O_RDONLY); })},
         "it names 2 files, and 1 descriptors came with it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = raw_exchange(1000, c.send);
        EXPECT_HAS(answer, "\"type\":\"refused\"");
        EXPECT_HAS(answer, c.refusal);
    }
    // Nothing reached an istore, and the next request is served.
    EXPECT_FALSE(exists(store_of(1000)));
    ToolRun merged = run_as_user(1000, "zvpkg", {"-f", greet_});
    EXPECT_EQ(merged.status, 0) << merged;
    EXPECT_EQ(listed(1000), "demo/zvgreet 1.0.0\n");

    // A dry run through the protocol itself: the plan, and nothing changed.
    std::string request = request_json("update", {"zvgreet-2.0.0.tar.gz"});
    request.replace(request.find("\"dry_run\":false"), 15, "\"dry_run\":true");
    const std::string pkg2 = greet2_;
    std::string answer = raw_exchange(1000, {framed(request), one([pkg2] {
                                                 return ::open(pkg2.c_str(), O_RDONLY);
                                             })});
    EXPECT_HAS(answer, "Would update demo/zvgreet from 1.0.0 to 2.0.0 in the istore of uid 1000");
    EXPECT_HAS(answer, "{\"status\":0,\"type\":\"exit\",\"v\":1}");
    EXPECT_EQ(listed(1000), "demo/zvgreet 1.0.0\n");
}

TEST_F(ZvdTest, ToolsSayWhenTheyAndZvdSpeakOtherVersionsOrZvdIsAbsent)
{
    ToolRun absent = run_as_user(1000, "zvpkg", {"-x", "zvgreet"});
    EXPECT_EQ(absent.status, 1) << absent;
    EXPECT_HAS(absent.err, "systemctl enable --now zvd.socket");
    EXPECT_HAS(absent.err, "it cannot be reached at /tmp/zvd.socket");

    // A "zvd" of another version: its answer says so, in one line.
    int listener = listen_unix(kZvdSocket, 1, SOCK_CLOEXEC);
    ASSERT_GE(listener, 0);
    pid_t fake = ::fork();
    if (fake == 0) {
        int client = ::accept(listener, nullptr, nullptr);
        const std::string reply = framed("{\"v\":7,\"type\":\"exit\",\"status\":0}");
        (void)!::write(client, reply.data(), reply.size());
        ::_exit(0);
    }
    ToolRun other = run_as_user(1000, "zvpkg", {"-x", "zvgreet"});
    ::waitpid(fake, nullptr, 0);
    ::close(listener);
    EXPECT_EQ(other.status, 1) << other;
    EXPECT_EQ(other.err, "[x] zvd speaks protocol version 7 and this side version 1; install zvd "
                         "and the tools of one release\n");
}

TEST_F(ZvdTest, AClientGoneBeforeTheCommitAbortsTheChange)
{
    Zvd zvd;
    ASSERT_EQ(run_as_user(1000, "zvpkg", {"-f", hello_}).status, 0);
    // zvd stopped, the client sends its request and goes; zvd then finds
    // the request, and its client gone.
    ASSERT_EQ(::kill(zvd.pid(), SIGSTOP), 0);
    const std::string pkg = greet_;
    RawSend send{framed(request_json("merge", {"zvgreet-1.0.0.tar.gz"})),
                 [pkg] { return std::vector<int>{::open(pkg.c_str(), O_RDONLY)}; }, true};
    raw_exchange(1000, send);
    ASSERT_EQ(::kill(zvd.pid(), SIGCONT), 0);
    // Its worker ends on its own; the log says how.
    const std::string gone = "uid 1000 merge zvgreet-1.0.0.tar.gz: exit status 1, the client gone";
    for (int i = 0; i < 2000 && read_file("/tmp/zvd.log").find(gone) == std::string::npos; ++i)
        ::usleep(5000);
    EXPECT_HAS(read_file("/tmp/zvd.log"), gone);
    EXPECT_EQ(listed(1000), "demo/zvhello 1.0.0\n");
    ToolRun merged = run_as_user(1000, "zvpkg", {"-f", greet_});
    EXPECT_EQ(merged.status, 0) << merged;
    expect_whole(1000);
}

TEST_F(ZvdTest, AWorkerKilledMidChangeLeavesAnIstoreTheNextRequestRecovers)
{
    {
        Zvd zvd;
        ASSERT_EQ(run_as_user(1000, "zvpkg", {"-f", hello_}).status, 0);
    }
    int killed = 0;
    // The worker is killed (SIGKILL) right after its N-th change of the
    // disk (a merge here makes some 80): early in the stage, in the
    // installation, in the commit.
    for (int at : {1, 5, 15, 30, 45, 60, 70, 78}) {
        SCOPED_TRACE(at);
        ToolRun cut;
        {
            Zvd zvd({preload_env("libzv_kill_at_change.so"), "ZV_KILL_AT_CHANGE=" + std::to_string(at)});
            cut = run_as_user(1000, "zvpkg", {"-f", greet_, "-V"});
        }
        if (cut.status != 0) {
            ++killed;
            EXPECT_HAS(cut.err, "zvd ended the connection before it said how the request ended");
        }
        Zvd zvd;
        // The next transaction puts back what an interrupted commit left
        // (until then the live trees may be the old ones): a refused
        // removal takes the lock and the stage, and so recovers.
        ToolRun recover = run_as_user(1000, "zvpkg", {"-x", "nothere"});
        EXPECT_HAS(recover.err, "Cannot remove nothere: it is not merged");
        const std::string before = listed(1000);
        EXPECT_TRUE(before == "demo/zvhello 1.0.0\n" ||
                    before == "demo/zvgreet 1.0.0\ndemo/zvhello 1.0.0\n")
            << before;
        // The istore is whole, and the next change goes through.
        expect_whole(1000);
        const bool merged = before.find("zvgreet") != std::string::npos;
        ToolRun next = run_as_user(1000, "zvpkg", {merged ? "-u" : "-f", greet2_});
        EXPECT_EQ(next.status, 0) << next;
        EXPECT_EQ(listed(1000), "demo/zvgreet 2.0.0\ndemo/zvhello 1.0.0\n");
        expect_whole(1000);
        ToolRun removed = run_as_user(1000, "zvpkg", {"-x", "zvgreet"});
        ASSERT_EQ(removed.status, 0) << removed;
    }
    // Most of them cut the change short.
    EXPECT_GE(killed, 5);
}

} // namespace

namespace {

TEST_F(ZvdTest, ZvdConfRulesWhoIsServedAndHowMuch)
{
    struct Case {
        const char *conf;
        uint32_t uid;
        const char *said;  // on standard error, "" for a request that is served
    };
    const Case cases[] = {
        {"", 60001, "uid 60001 is not a login user (uids 1000 to 60000 of /etc/login.defs)"},
        {"", 1002, "uid 1002 has no entry in the password database"},
        {"allowed-group = zvtesttwo\n", 1000, "uid 1000 is not a member of the group zvtesttwo"},
        // The group is 1001's primary group.
        {"allowed-group = zvtesttwo # primary\n", 1001, ""},
        {"create-istores = no\n", 1000,
         "The istore of uid 1000 does not exist, and zvd makes none; ask root to create it with "
         "'zvstore -n 1000'"},
        {"max-store-size = 100\n", 1000, "The istore of uid 1000 would outgrow its bound of 100 bytes"},
        {"min-free-space = 18446744073709551615\n", 1000, "Not enough free space on /zarvane"},
        {"starts-per-user = 1\n", 1000, "uid 1000 has made 1 requests in 60 seconds"},
        {"max-package-size = 10\n", 1000, "it is larger than 10 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf + std::to_string(c.uid));
        write_file("/etc/zarvane/zvd.conf", c.conf);
        Zvd zvd;
        if (std::string(c.conf).find("starts-per-user") != std::string::npos) {
            ASSERT_EQ(run_as_user(c.uid, "zvpkg", {"-x", "zvgreet"}).status, 1);
        }
        ToolRun run = run_as_user(c.uid, "zvpkg", {"-f", greet_});
        if (*c.said == '\0') {
            EXPECT_EQ(run.status, 0) << run;
        } else {
            EXPECT_EQ(run.status, 1) << run;
            EXPECT_HAS(run.err, c.said);
            EXPECT_FALSE(exists(store_of(c.uid) + "/demo"));
        }
        ASSERT_EQ(zvd.stop(), 0);
    }

    // A setting zvd does not know keeps it from starting.
    write_file("/etc/zarvane/zvd.conf", "max-connections = 2\nmax-users = 3\n");
    ToolRun bad = run_tool("zvd", {"--socket", kZvdSocket});
    EXPECT_EQ(bad.status, 1) << bad;
    EXPECT_EQ(bad.err, "[x] /etc/zarvane/zvd.conf: zvd.conf line 2: no setting is called "
                       "'max-users'\n");
}

} // namespace

namespace {

// Connections opened and left idle by one user hold up neither zvd nor
// another user: they count against their own user's share, and time out.
TEST_F(ZvdTest, IdleConnectionsOfOneUserHoldUpNobodyElse)
{
    write_file("/etc/zarvane/zvd.conf", "read-timeout = 60\n");
    Zvd zvd;
    int hold[2], ready[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(ready), 0);
    pid_t idler = ::fork();
    if (idler == 0) {
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(1000) != 0 || ::setuid(1000) != 0)
            ::_exit(126);
        std::vector<int> open;
        for (int i = 0; i < 200; ++i) {
            int fd = connect_unix(kZvdSocket, 0);
            if (fd >= 0)
                open.push_back(fd);
        }
        (void)!::write(ready[1], "x", 1);
        char c;
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // Another user is served; the idle user's own next request is turned away.
    ToolRun other = run_as_user(1001, "zvpkg", {"-f", greet_});
    EXPECT_EQ(other.status, 0) << other;
    ToolRun own = run_as_user(1000, "zvpkg", {"-f", greet_});
    EXPECT_EQ(own.status, 1) << own;
    EXPECT_HAS(own.err, "uid 1000 has 4 connections to zvd already, as many as one user may");
    (void)!::write(hold[1], "x", 1);
    ::waitpid(idler, nullptr, 0);
    ::close(hold[1]);
    ::close(ready[0]);
    // Once they are gone, the user is served again.
    ToolRun again;
    for (int i = 0; i < 200; ++i) {
        again = run_as_user(1000, "zvpkg", {"-f", greet_});
        if (again.err.find("connections to zvd already") == std::string::npos)
            break;
        ::usleep(10000);
    }
    EXPECT_EQ(again.status, 0) << again;
}

} // namespace

namespace {

// Started by socket activation, zvd takes the socket it is given over
// --socket, serves on it, and exits once it has been idle.
TEST_F(ZvdTest, SocketActivationWinsOverTheSocketOptionAndEndsWhenIdle)
{
    write_file("/etc/zarvane/zvd.conf", "idle-timeout = 1\n");
    int listener = listen_unix(kZvdSocket, 16);
    ASSERT_GE(listener, 0);
    pid_t zvd = ::fork();
    if (zvd == 0) {
        ::dup2(listener, 3);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 2);
        // A zvd that never ends fails the test (SIGALRM) instead of hanging it.
        ::alarm(60);
        const std::string path = tool_path("zvd");
        ::execl(path.c_str(), "zvd", "--socket", "/tmp/unused.socket", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(listener);
    ToolRun merged = run_as_user(1000, "zvpkg", {"-f", greet_});
    EXPECT_EQ(merged.status, 0) << merged;
    EXPECT_FALSE(exists("/tmp/unused.socket"));
    int status = 0;
    ASSERT_EQ(::waitpid(zvd, &status, 0), zvd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// On terminals the bytes are the tool's on terminals: colours included.
TEST_F(ZvdTest, OnTerminalsTheOutputIsTheToolsOnTerminals)
{
    Zvd zvd;
    ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"-x", "nothere"}, std::vector<std::string>{"--rollback"}}) {
        SCOPED_TRACE(command.back());
        ToolOptions sudo;
        sudo.env = {"SUDO_UID=1000"};
        sudo.stdout_terminal = sudo.stderr_terminal = true;
        ToolOptions user;
        user.env = {};
        user.as_uid = 1001;
        user.stdout_terminal = user.stderr_terminal = true;
        ToolRun direct = run_tool("zvpkg", command, sudo);
        ToolRun through_zvd = run_tool("zvpkg", command, user);
        EXPECT_EQ(through_zvd.status, direct.status) << through_zvd;
        EXPECT_NE(direct.err.find("\x1b["), std::string::npos) << direct;
        EXPECT_EQ(as_uid_1000(through_zvd.err), direct.err);
        EXPECT_EQ(as_uid_1000(through_zvd.out), direct.out);
    }
}

} // namespace

namespace {

// zvd lets a user start root's walks of their trees whenever they like: a
// directory of their store swapped for a link to a root-only directory
// while zvd's worker walks it leads root nowhere.
TEST_F(ZvdTest, ADirectorySwappedForALinkDuringAChangeLeadsTheWorkerNowhere)
{
    mkdirs("/tmp/outside/own/own-1.0.0/bin", 0700);
    write_file("/tmp/outside/own/own-1.0.0/bin/secret", "root's\n");
    ASSERT_EQ(::chmod("/tmp/outside", 0700), 0);
    const std::string repo = store_of(1000) + "/mine";
    // A merge, a removal and a rollback each walk the user's whole store.
    const std::vector<std::vector<std::string>> changes = {
        {"-f", greet_}, {"-x", "zvhello"}, {"--rollback"}};
    for (const std::vector<std::string> &change : changes) {
        bool swapped = false;
        for (int skip = 0; skip < 4; ++skip) {
            SCOPED_TRACE(change[0] + " " + std::to_string(skip));
            if (exists(store_of(1000))) {
                ASSERT_EQ(run_tool("zvstore", {"-x", "1000"}).status, 0);
            }
            {
                Zvd first;
                ASSERT_EQ(run_as_user(1000, "zvpkg", {"-f", hello_}).status, 0);
            }
            ToolOptions user;
            user.env = {};
            user.as_uid = 1000;
            ASSERT_EQ(run_program("/bin/sh", "sh", {"-c", "mkdir -p " + repo + "/own/own-1.0.0/bin"},
                                  user)
                          .status,
                      0);
            Zvd zvd({preload_env("libzv_swap_on_open.so"), "ZV_SWAP_WHEN=/store/1000/mine/own",
                     "ZV_SWAP_SKIP=" + std::to_string(skip), "ZV_SWAP_FROM=" + repo,
                     "ZV_SWAP_TO=/tmp/outside"});
            ToolRun changed = run_as_user(1000, "zvpkg", change);
            EXPECT_EQ(changed.status, 0) << changed;
            swapped = swapped || is_symlink(repo);
            for (const std::string &entry : tree("/zarvane/usr/links/1000"))
                EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
            EXPECT_EQ(read_file("/tmp/outside/own/own-1.0.0/bin/secret"), "root's\n");
            EXPECT_EQ(tree("/tmp/outside").size(), 4u);
        }
        EXPECT_TRUE(swapped) << change[0] << ": no swap happened";
    }
}

} // namespace

namespace {

// A client that stops reading is dropped once its output outgrows what
// zvd keeps for it, and its change is aborted: here a merge with --nodeps
// whose plan warns of 4000 missing dependencies (some 900 KB of lines)
// before its commit.
TEST_F(ZvdTest, AClientThatStopsReadingIsDroppedAndItsChangeAborted)
{
    std::string deps = "PKG_DEPS = (";
    for (int i = 1; i <= 4000; ++i)
        deps += std::string(i > 1 ? ", " : " ") + "{ PKG_NAME = \"dep" + std::to_string(i) +
                "\"; PKG_VER = \"1.0.0\"; }";
    const std::string big =
        pack({"big", "1.0.0", "demo", deps + " );\n", {{"usr/share/big/x", "x\n"}}});
    ASSERT_EQ(::chmod(big.c_str(), 0644), 0);
    write_file("/etc/zarvane/zvd.conf", "write-buffer = 65536\n");
    Zvd zvd;
    ASSERT_EQ(run_as_user(1000, "zvpkg", {"-f", hello_}).status, 0);

    std::string request = request_json("merge", {"big-1.0.0.tar.gz"});
    request.replace(request.find("\"nodeps\":false"), 14, "\"nodeps\":true");
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    pid_t client = ::fork();
    if (client == 0) {
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(1000) != 0 || ::setuid(1000) != 0)
            ::_exit(126);
        int fd = connect_unix(kZvdSocket, 0);
        if (fd < 0)
            ::_exit(2);
        int pkg = ::open(big.c_str(), O_RDONLY);
        const std::string bytes = framed(request);
        iovec iov{const_cast<char *>(bytes.data()), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pkg, sizeof pkg);
        (void)!::sendmsg(fd, &msg, 0);
        // Reads nothing, and stays until the test is done.
        char byte;
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    const std::string gone = "uid 1000 merge big-1.0.0.tar.gz: exit status 1, the client gone";
    for (int i = 0; i < 2000 && read_file("/tmp/zvd.log").find(gone) == std::string::npos; ++i)
        ::usleep(5000);
    EXPECT_HAS(read_file("/tmp/zvd.log"), gone);
    ::close(hold[1]);
    ::waitpid(client, nullptr, 0);
    EXPECT_EQ(listed(1000), "demo/zvhello 1.0.0\n");
    ToolRun merged = run_as_user(1000, "zvpkg", {"-f", greet_});
    EXPECT_EQ(merged.status, 0) << merged;
}

} // namespace

namespace {

// The line of /proc/PID/status that begins with `key`, or "".
std::string status_line(pid_t pid, const std::string &key)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    if (!exists(path))
        return "";
    const std::string text = read_file(path);
    size_t at = text.find("\n" + key);
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// On SIGTERM zvd takes no more connections and aborts a change that has
// not begun its commit: here one whose worker waits (stopped) in its
// stage when the signal comes.
TEST_F(ZvdTest, SigtermAbortsAChangeThatHasNotBegunItsCommit)
{
    {
        Zvd first;
        ASSERT_EQ(run_as_user(1000, "zvpkg", {"-f", hello_}).status, 0);
    }
    Zvd zvd({preload_env("libzv_kill_at_change.so"), "ZV_STOP_AT_CHANGE=1"});
    auto client = std::async(std::launch::async, [&] { return run_as_user(1000, "zvpkg", {"-f", greet_}); });
    pid_t worker = 0;
    for (int i = 0; i < 2000 && worker == 0; ++i) {
        pid_t candidate = static_cast<pid_t>(std::atoi(zvd.workers().c_str()));
        if (candidate > 0 && status_line(candidate, "State:").find("T (stopped)") != std::string::npos)
            worker = candidate;
        else
            ::usleep(5000);
    }
    ASSERT_GT(worker, 0) << "the worker did not stop in its stage";
    ASSERT_EQ(::kill(zvd.pid(), SIGTERM), 0);
    // zvd passes the signal on; it waits in the stopped worker until it goes on.
    for (int i = 0; i < 2000; ++i) {
        const std::string pending = status_line(worker, "ShdPnd:");
        if (pending.size() > 8 && (std::strtoull(pending.substr(7).c_str(), nullptr, 16) & (1u << (SIGTERM - 1))))
            break;
        ::usleep(5000);
    }
    ASSERT_EQ(::kill(worker, SIGCONT), 0);
    ToolRun aborted = client.get();
    EXPECT_EQ(aborted.status, 1) << aborted;
    EXPECT_EQ(aborted.out, "");
    EXPECT_EQ(aborted.err, "[x] zvd is stopping: the change was aborted before its commit, and "
                           "nothing was changed\n");
    EXPECT_EQ(zvd.stop(), 0);
    EXPECT_EQ(listed(1000), "demo/zvhello 1.0.0\n");
    Zvd again;
    ToolRun merged = run_as_user(1000, "zvpkg", {"-f", greet_});
    EXPECT_EQ(merged.status, 0) << merged;
    expect_whole(1000);
}

} // namespace

namespace {

// A worker that waits for its request when SIGTERM comes says so to its
// client at once, instead of waiting out the read timeout (a minute here:
// the answer would be that the frame did not arrive in time).
TEST_F(ZvdTest, SigtermEndsAWorkerWaitingForItsRequestAtOnce)
{
    write_file("/etc/zarvane/zvd.conf", "read-timeout = 60\n");
    Zvd zvd;
    auto client = std::async(std::launch::async, [] { return raw_exchange(1000, {""}); });
    // zvd starts idle, so the worker found serves this client: a connection
    // zvd has not taken when the stop comes is not its to answer.
    for (int i = 0; i < 2000 && std::atoi(zvd.workers().c_str()) <= 0; ++i)
        ::usleep(5000);
    ASSERT_GT(std::atoi(zvd.workers().c_str()), 0) << "no worker was started";
    ASSERT_EQ(::kill(zvd.pid(), SIGTERM), 0);
    const std::string answer = client.get();
    EXPECT_HAS(answer, "\"type\":\"refused\"");
    EXPECT_HAS(answer, "zvd is stopping: the request was not served, and nothing was changed");
    EXPECT_EQ(zvd.stop(), 0);
}

} // namespace

namespace {

// zvd's own process killed (SIGKILL) while a worker is in the middle of a
// user's change: a new zvd serves at once, the worker goes on to end its
// change (or is killed too), and the next request finds the istore whole.
TEST_F(ZvdTest, ANewZvdServesAfterTheOldOneIsKilledMidChange)
{
    for (const int worker_signal : {SIGCONT, SIGKILL}) {
        SCOPED_TRACE(worker_signal);
        if (exists(store_of(1000))) {
            ASSERT_EQ(run_tool("zvstore", {"-x", "1000"}).status, 0);
        }
        {
            Zvd first;
            ASSERT_EQ(run_as_user(1000, "zvpkg", {"-f", hello_}).status, 0);
        }
        Zvd killed({preload_env("libzv_kill_at_change.so"), "ZV_STOP_AT_CHANGE=1"});
        auto client =
            std::async(std::launch::async, [&] { return run_as_user(1000, "zvpkg", {"-f", greet_}); });
        pid_t worker = 0;
        for (int i = 0; i < 2000 && worker == 0; ++i) {
            pid_t candidate = static_cast<pid_t>(std::atoi(killed.workers().c_str()));
            if (candidate > 0 &&
                status_line(candidate, "State:").find("T (stopped)") != std::string::npos)
                worker = candidate;
            else
                ::usleep(5000);
        }
        ASSERT_GT(worker, 0) << "the worker did not stop in its stage";
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        EXPECT_EQ(killed.stop(), -1);

        Zvd zvd;
        const bool goes_on = worker_signal == SIGCONT;
        ToolRun other =
            run_as_user(1001, "zvpkg", {goes_on ? "-f" : "-x", goes_on ? hello_ : "zvhello"});
        EXPECT_EQ(other.status, 0) << other;
        ASSERT_EQ(::kill(worker, worker_signal), 0);
        ToolRun cut = client.get();
        if (goes_on) {
            EXPECT_EQ(cut.status, 0) << cut;
        } else {
            EXPECT_EQ(cut.status, 1) << cut;
            EXPECT_HAS(cut.err, "zvd ended the connection before it said how the request ended");
        }
        ToolRun recover = run_as_user(1000, "zvpkg", {"-x", "nothere"});
        EXPECT_HAS(recover.err, "Cannot remove nothere: it is not merged");
        EXPECT_EQ(listed(1000), goes_on ? "demo/zvgreet 1.0.0\ndemo/zvhello 1.0.0\n"
                                        : "demo/zvhello 1.0.0\n");
        expect_whole(1000);
        ToolRun next = run_as_user(1000, "zvpkg", {goes_on ? "-u" : "-f", greet2_});
        EXPECT_EQ(next.status, 0) << next;
    }
}

} // namespace

namespace {

// What zvd says to one user never depends on another user's istore: the
// same requests of uid 1000 give the same bytes whether uid 1001's istore
// is absent or holds packages, one of them over the store bound that
// 1000's own store keeps well within.
TEST_F(ZvdTest, AUserLearnsNothingOfAnotherUsersIstore)
{
    const std::string big =
        pack({"big", "1.0.0", "demo", "", {{"usr/share/big/x", std::string(300000, 'x')}}});
    ASSERT_EQ(::chmod(big.c_str(), 0644), 0);
    write_file("/etc/zarvane/zvd.conf", "max-store-size = 200000\n");
    Zvd zvd;
    const std::vector<std::vector<std::string>> requests = {
        {"-f", greet_}, {"-n", "-x", "zvhello"}, {"-u", greet2_}, {"--rollback"},
        {"-n", "-x", "--orphans"}, {"-x", "zvhello"}, {"-x", "zvgreet"},
    };
    auto session = [&] {
        std::string said;
        for (const std::vector<std::string> &request : requests) {
            ToolRun run = run_as_user(1000, "zvpkg", request);
            said += std::to_string(run.status) + "\n" + run.out + run.err;
        }
        EXPECT_EQ(run_tool("zvstore", {"-x", "1000"}).status, 0);
        return said;
    };
    const std::string alone = session();
    EXPECT_HAS(alone, "Merged demo/zvgreet 1.0.0 into the istore of uid 1000");
    ASSERT_EQ(run_tool("zvstore", {"-n", "1001"}).status, 0);
    ToolOptions for_1001;
    for_1001.env = {"SUDO_UID=1001"};
    ASSERT_EQ(run_tool("zvpkg", {"-f", hello_, big}, for_1001).status, 0);
    EXPECT_HAS(run_as_user(1001, "zvpkg", {"-f", greet_}).err, "would outgrow its bound");
    EXPECT_EQ(session(), alone);
    EXPECT_EQ(alone.find("1001"), std::string::npos) << alone;
}

} // namespace

namespace {

// A package file whose reads stall (as one on a FUSE mount can) is given
// up at the copy deadline, before any lock is taken, and zvd goes on
// serving: the preloaded reads of a file with the sticky bit never end.
TEST_F(ZvdTest, AFileWhoseReadsStallIsGivenUpAtTheCopyDeadline)
{
    write_file("/etc/zarvane/zvd.conf", "copy-timeout = 1\n");
    const std::string stalled = "/tmp/pkgs/stalled.tar.gz";
    write_file(stalled, read_file(greet_));
    ASSERT_EQ(::chmod(stalled.c_str(), 01644), 0);
    Zvd zvd({preload_env("libzv_stall_reads.so")});
    ToolRun refused = run_as_user(1000, "zvpkg", {"-f", stalled});
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_EQ(refused.err, "[x] Cannot use " + stalled + ": reading it took too long\n");
    EXPECT_FALSE(exists(store_of(1000)));
    ToolRun merged = run_as_user(1000, "zvpkg", {"-f", hello_});
    EXPECT_EQ(merged.status, 0) << merged;
}

} // namespace
