// polkitd's answer without a prompt, with a stand-in pkcheck: what counts as the grant, what as
// no answer, and that a pkcheck that hangs or talks too much cannot hold the caller.
#include "platform/polkit_check.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvantix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every case rewrites the same script path, then reads back the arguments it was run with. Exit 0
// counts as a grant only when no temporary-authorization line was printed. Exit 127, an unexpected
// code, a signal, or output over 65536 bytes give no answer at all.
TEST(PolkitCheck, ReadsPkchecksAnswer) {
    testing::TempDir tmp;
    const fs::path pkcheck = tmp.path() / "pkcheck";
    const fs::path args = tmp.path() / "args";
    // `reason` is the exact text expected; it is empty only for a grant.
    struct Case {
        const char* what;
        std::string body;  // of the stand-in, after it has noted its arguments
        bool granted;
        bool answered;
        std::string reason;
    };
    // Worked cases: 1000 'z' on stderr give 300, the kReasonLineMax bound. Trailing blank lines
    // are skipped, so the last line with text is the reason. With only blank lines, the reason
    // falls back to the exit code. A megabyte on each output must be drained without blocking
    // before the final stderr line is picked.
    const Case cases[] = {
        {"granted by a rule", "exit 0", true, true, ""},
        {"a kept password", "echo 'polkit\\56temporary_authorization_id=tmpauthz7'; exit 0", false,
         true, "есть только недавно введённый пароль, разрешения нет"},
        {"not authorised", "echo 'Not authorized.' >&2; exit 1", false, true, "Not authorized."},
        {"a password would be needed",
         "echo 'polkit\\56retains_authorization_after_challenge=1'\n"
         "printf 'Authorization requires authentication and -u wasn'\"'\"'t passed.\\n\\n' >&2\n"
         "exit 2",
         false, true, "Authorization requires authentication and -u wasn't passed."},
        {"no polkitd", "echo 'Error getting authority: no bus' >&2; exit 127", false, false,
         "Error getting authority: no bus"},
        {"ended silently", "exit 5", false, false, "pkcheck завершился с кодом 5"},
        {"ended by a signal", "kill -TERM $$", false, false, "pkcheck завершён сигналом 15"},
        {"a reason too long", "head -c 1000 /dev/zero | tr '\\0' z >&2; exit 1", false, true,
         std::string(300, 'z')},
        {"a kept password before 8 KiB of other details",
         "echo 'polkit\\56temporary_authorization_id=tmpauthz7'\n"
         "head -c 8000 /dev/zero | tr '\\0' d; echo; exit 0",
         false, true, "есть только недавно введённый пароль, разрешения нет"},
        {"details past the bound", "head -c 100000 /dev/zero | tr '\\0' d; exit 0", false, false,
         "ответ pkcheck длиннее 65536 байт"},
        {"a blank last line", "echo 'Not authorized.' >&2; printf ' \\t\\n\\n' >&2; exit 1", false,
         true, "Not authorized."},
        {"only blank lines", "printf '  \\n\\r\\n' >&2; exit 1", false, true,
         "pkcheck завершился с кодом 1"},
        {"a flood on both outputs",
         "head -c 1000000 /dev/zero | tr '\\0' x; head -c 1000000 /dev/zero | tr '\\0' y >&2\n"
         "echo >&2; echo 'Not authorized.' >&2; exit 1",
         false, true, "Not authorized."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is a temporary, destroyed at the end of this statement, so the script is
        // flushed and closed before it is made executable and run. Opening it truncates whatever
        // the previous case left there.
        std::ofstream(pkcheck) << "#!/bin/sh\necho \"$*\" >" << args.string() << "\n"
                               << c.body << "\n";
        fs::permissions(pkcheck, fs::perms(0755));
        // The action id and pid only have to come back in the arguments, and no fourth argument
        // means the default time limit applies.
        const PolkitGrant grant = check_polkit_grant(pkcheck.c_str(), "org.example.act", 4321);
        EXPECT_EQ(grant.granted, c.granted);
        EXPECT_EQ(grant.answered, c.answered);
        EXPECT_EQ(grant.reason, c.reason);
        std::ifstream noted(args);
        std::string line;
        // "$*" joins the arguments with single spaces, so the whole command line is on this one
        // line.
        std::getline(noted, line);
        // Never --allow-user-interaction: nobody may be asked.
        EXPECT_EQ(line, "--action-id org.example.act --process 4321");
    }
}

// What pkcheck started may keep its outputs open after it: its own end is the answer, at once.
TEST(PolkitCheck, AnOrphanHoldingTheOutputsHoldsNoAnswerUp) {
    testing::TempDir tmp;
    const fs::path pkcheck = tmp.path() / "pkcheck";
    const fs::path orphan = tmp.path() / "orphan";
    struct Case {
        const char* what;
        const char* end;
        bool granted;
        std::string reason;
    };
    const Case cases[] = {
        {"granted", "exit 0", true, ""},
        {"not authorised", "echo 'Not authorized.' >&2; exit 1", false, "Not authorized."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `sleep 120` inherits both outputs and outlives the script. If the check waited for the
        // pipes to close, it would run into the 60 s limit and come back unanswered.
        std::ofstream(pkcheck) << "#!/bin/sh\nsleep 120 &\necho $! >" << orphan.string() << "\n"
                               << c.end << "\n";
        fs::permissions(pkcheck, fs::perms(0755));
        const PolkitGrant grant = check_polkit_grant(pkcheck.c_str(), "org.example.act", 1, 60s);
        EXPECT_EQ(grant.granted, c.granted);
        EXPECT_TRUE(grant.answered);
        EXPECT_EQ(grant.reason, c.reason);
        // The orphan's pid is read back from the file so that it can be killed, not left sleeping
        // for two minutes.
        pid_t left = 0;
        std::ifstream(orphan) >> left;
        ASSERT_GT(left, 0);
        ::kill(left, SIGKILL);
    }
}

TEST(PolkitCheck, APkcheckThatHangsOrIsMissingIsNoAnswer) {
    testing::TempDir tmp;
    const fs::path pkcheck = tmp.path() / "pkcheck";
    struct Case {
        const char* what;
        const char* body;
    };
    const Case cases[] = {
        // Its outputs open in a child too, as a stuck bus call would keep it waiting.
        {"its outputs open", "sleep 5 &\nexec sleep 60"},
        // Both outputs ended: only its own end, or the limit, is the answer.
        {"its outputs closed", "exec >&- 2>&-\nexec sleep 60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(pkcheck) << "#!/bin/sh\n" << c.body << "\n";
        fs::permissions(pkcheck, fs::perms(0755));
        const auto start = std::chrono::steady_clock::now();
        // A 300 ms limit against a 60 s sleep: only the limit can end the wait.
        const PolkitGrant hung = check_polkit_grant(pkcheck.c_str(), "org.example.act", 1, 300ms);
        // A loose bound; it shows only that the call did not wait for the script's sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_FALSE(hung.granted);
        EXPECT_FALSE(hung.answered);
        EXPECT_EQ(hung.reason, "pkcheck не ответил за 1 с");
    }

    // A path that exists nowhere in the temporary folder. Only the start of the reason is checked
    // (rfind at 0), so any detail after the path may vary.
    const PolkitGrant missing =
        check_polkit_grant((tmp.path() / "none").c_str(), "org.example.act", 1);
    EXPECT_FALSE(missing.granted);
    EXPECT_FALSE(missing.answered);
    EXPECT_EQ(missing.reason.rfind("нет программы " + (tmp.path() / "none").string(), 0), 0u)
        << missing.reason;
}

}  // namespace
}  // namespace orvantix::platform
