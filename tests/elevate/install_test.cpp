// `cmake --install`: the launcher and the autostart rule programs land beside the program, each
// polkit action names its installed program by its resolved path, and a prefix that somebody
// other than root could change is refused.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "earlier_rule.h"
#include "elevate/autostart_rule.h"
#include "launch_harness.h"
#include "platform/elevation.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::testing {
namespace {

namespace fs = std::filesystem;

// With an empty `destdir`, straight into the prefix.
int run_install(const fs::path& destdir, const std::string& prefix) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (destdir.empty()) {
            ::unsetenv("DESTDIR");
        } else {
            ::setenv("DESTDIR", destdir.c_str(), 1);
        }
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(ORVANTIX_CMAKE, ORVANTIX_CMAKE, "--install", ORVANTIX_BUILD_DIR, "--prefix",
                prefix.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The text of the first node `xpath` selects in `doc`; empty when none.
std::string text_at(xmlDocPtr doc, const char* xpath) {
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathObjectPtr found = xmlXPathEvalExpression(BAD_CAST xpath, context);
    std::string text;
    if (found != nullptr && found->nodesetval != nullptr && found->nodesetval->nodeNr > 0) {
        xmlChar* content = xmlNodeGetContent(found->nodesetval->nodeTab[0]);
        text = reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    return text;
}

TEST(Install, ProgramsBesideTheClientAndThePolkitActionsNamingThem) {
    TempDir destdir;
    const std::string prefix = "/opt/orvantix vpn";
    ASSERT_EQ(run_install(destdir.path(), prefix), 0);

    // polkitd reads actions from /usr/share alone, whatever the menu entry's folder.
    const fs::path policy = destdir.path() / "usr/share/polkit-1/actions/org.orvantix.vpn.policy";
    xmlDocPtr doc = xmlReadFile(policy.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << policy;
    // Connecting may keep the password for a while; the rule program, a lasting grant without a
    // password, is its own action chosen by its own path alone (pkexec's choice among actions of
    // one path would follow polkitd's order), with its own message, and asks every time; the
    // switch-off program, which withdraws the user's own grant, asks the user himself.
    struct Action {
        const char* id;
        const char* program;
        const char* message;
        const char* allow_inactive;  // and allow_any
        const char* allow_active;
    };
    const Action actions[] = {
        {"org.orvantix.vpn.elevate", "orvantix-vpn-elevate",
         "Для подключения ORVANTIX VPN нужны права на настройку сети", "auth_admin",
         "auth_admin_keep"},
        {"org.orvantix.vpn.autostart", "orvantix-vpn-autostart-rule",
         "ORVANTIX VPN будет запускаться при входе этого пользователя в систему с правами на "
         "настройку сети, без запроса пароля",
         "auth_admin", "auth_admin"},
        {"org.orvantix.vpn.autostart-off", "orvantix-vpn-autostart-off",
         "Автозапуск ORVANTIX VPN при входе этого пользователя в систему будет выключен",
         "auth_self", "auth_self"},
    };
    for (const Action& a : actions) {
        SCOPED_TRACE(a.id);
        const fs::path program = destdir.path() / ("." + prefix) / a.program;
        struct stat st {};
        ASSERT_EQ(::stat(program.c_str(), &st), 0) << program;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111 && (st.st_mode & 022) == 0);

        const std::string at = std::string("/policyconfig/action[@id='") + a.id + "']";
        const auto field = [&](const std::string& path) {
            return text_at(doc, (at + path).c_str());
        };
        EXPECT_EQ(field("/annotate[@key='org.freedesktop.policykit.exec.path']"),
                  prefix + "/" + a.program);
        EXPECT_EQ(field("/annotate[@key!='org.freedesktop.policykit.exec.path']/@key"), "");
        EXPECT_EQ(field("/message[not(@xml:lang)]"), a.message);
        EXPECT_EQ(field("/defaults/allow_any"), a.allow_inactive);
        EXPECT_EQ(field("/defaults/allow_inactive"), a.allow_inactive);
        EXPECT_EQ(field("/defaults/allow_active"), a.allow_active);
    }
    xmlFreeDoc(doc);
}

// pkexec resolves the program's path before it looks for the action: a prefix reached through a
// link is written as its target.
TEST(Install, ThePolkitActionNamesTheResolvedPrefix) {
    TempDir destdir;
    TempDir real;
    const fs::path link =
        destdir.path().parent_path() / (destdir.path().filename().string() + "-link");
    fs::create_directory_symlink(real.path(), link);
    const int status = run_install(destdir.path(), (link / "vpn").string());
    fs::remove(link);
    ASSERT_EQ(status, 0);
    const fs::path policy = destdir.path() / "usr/share/polkit-1/actions/org.orvantix.vpn.policy";
    xmlDocPtr doc = xmlReadFile(policy.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << policy;
    for (const auto& [id, program] :
         {std::pair{"org.orvantix.vpn.elevate", "orvantix-vpn-elevate"},
          std::pair{"org.orvantix.vpn.autostart", "orvantix-vpn-autostart-rule"},
          std::pair{"org.orvantix.vpn.autostart-off", "orvantix-vpn-autostart-off"}}) {
        const std::string path = std::string("/policyconfig/action[@id='") + id +
                                 "']/annotate[@key='org.freedesktop.policykit.exec.path']";
        EXPECT_EQ(text_at(doc, path.c_str()),
                  (fs::canonical(real.path()) / "vpn" / program).string());
    }
    xmlFreeDoc(doc);
}

// pkcheck for the connect action and its own process, without details, as the logon start asks,
// run as `user` in that user's local active session beside a polkitd with `rule` and the
// actions `policy`: its exit status (0 granted), 77 when polkitd cannot run here.
int logon_check(const TestUser& user, const fs::path& policy, const fs::path& rule) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        const std::string uid = "--reuid=" + std::to_string(user.uid);
        const std::string gid = "--regid=" + std::to_string(user.gid);
        ::execl("/bin/bash", "bash", ORVANTIX_SOURCE_DIR "/tests/support/polkit/with-polkit.sh",
                "--action", policy.c_str(), "--rule", rule.c_str(), "--session", user.name.c_str(),
                "local", "--", "setpriv", uid.c_str(), gid.c_str(), "--init-groups", "--", "sh",
                "-c", "exec /usr/bin/pkcheck --action-id org.orvantix.vpn.elevate --process $$",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The install rewrites the users' rules of earlier builds, and the logon start's check is
// granted by the rewritten rule (real polkitd); the rules folder's other files stay as they were.
TEST(Install, RewritesTheAutostartRulesOfEarlierBuilds) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root writes rules of root's";
    }
    TempDir destdir;
    const std::string prefix = "/opt/orvantix-vpn";
    const fs::path rules = destdir.path() / "etc/polkit-1/rules.d";
    fs::create_directories(rules);
    const auto user = find_test_user();
    const std::string name = user ? user->name : "anna";
    const uid_t uid = user ? user->uid : 4242;
    const std::string launcher = prefix + "/orvantix-vpn-elevate";
    const fs::path own = rules / platform::autostart_rule_file(uid);
    const fs::path current = rules / platform::autostart_rule_file(uid + 1);
    const fs::path foreign = rules / platform::autostart_rule_file(uid + 2);
    // The user's own switch-off would never remove a rule under another uid's name.
    const fs::path elsewhere = rules / platform::autostart_rule_file(uid + 3);
    const fs::path other = rules / "50-other.rules";
    std::ofstream(own) << earlier_rule(2, launcher, name);
    std::ofstream(current) << elevate::autostart_rule(launcher, "bob");
    std::ofstream(foreign) << "// somebody else's\n";
    std::ofstream(elsewhere) << earlier_rule(2, launcher, name);
    std::ofstream(other) << earlier_rule(2, launcher, "carl");
    const fs::path before = destdir.path() / "before.rules";
    fs::copy_file(own, before);
    struct stat st {};
    ASSERT_EQ(::stat(current.c_str(), &st), 0);
    const ino_t current_inode = st.st_ino;

    ASSERT_EQ(run_install(destdir.path(), prefix), 0);
    EXPECT_EQ(read_file(own), elevate::autostart_rule(launcher, name));
    EXPECT_EQ(fs::status(own).permissions(), fs::perms(0644));
    ASSERT_EQ(::stat(current.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, current_inode) << "a rule already current is left alone";
    EXPECT_EQ(read_file(foreign), "// somebody else's\n");
    EXPECT_EQ(read_file(elsewhere), earlier_rule(2, launcher, name));
    EXPECT_EQ(read_file(other), earlier_rule(2, launcher, "carl"));

    if (!user) {
        GTEST_SKIP() << "the logon start's check needs the test user";
    }
    const fs::path policy = destdir.path() / "usr/share/polkit-1/actions/org.orvantix.vpn.policy";
    // Kept under the rule's own name, as polkitd reads it.
    const fs::path earlier = destdir.path() / "earlier";
    fs::create_directory(earlier);
    fs::copy_file(before, earlier / own.filename());
    const int with_earlier = logon_check(*user, policy, earlier / own.filename());
    if (with_earlier == 77) {
        GTEST_SKIP() << "polkitd cannot run here";
    }
    EXPECT_NE(with_earlier, 0) << "the earlier rule granted the logon start's check";
    EXPECT_EQ(logon_check(*user, policy, own), 0);
    EXPECT_NE(logon_check(*user, policy, elsewhere), 0);
}

// What else an administrator may keep at the user's rule name stays as it is through the install
// and grants the logon start's check no more than before (real polkitd); each earlier form, in
// the same place, comes to grant it.
TEST(Install, LeavesRulesItDidNotWriteAsTheyAre) {
    const auto user = find_test_user();
    if (::geteuid() != 0 || !user) {
        GTEST_SKIP() << "needs root and the test user";
    }
    const std::string prefix = "/opt/orvantix-vpn";
    const std::string launcher = prefix + "/orvantix-vpn-elevate";
    std::vector<LookAlike> cases = look_alikes(launcher, user->name);
    const std::size_t first_earlier = cases.size();
    for (int form = 1; form <= kEarlierForms; ++form) {
        cases.push_back({"form " + std::to_string(form), earlier_rule(form, launcher, user->name)});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const bool ours = i >= first_earlier;
        TempDir destdir;
        const fs::path rules = destdir.path() / "etc/polkit-1/rules.d";
        fs::create_directories(rules);
        const fs::path rule = rules / platform::autostart_rule_file(user->uid);
        std::ofstream(rule) << cases[i].text;

        ASSERT_EQ(run_install(destdir.path(), prefix), 0);
        EXPECT_EQ(read_file(rule),
                  ours ? elevate::autostart_rule(launcher, user->name) : cases[i].text);
        const fs::path policy =
            destdir.path() / "usr/share/polkit-1/actions/org.orvantix.vpn.policy";
        const int status = logon_check(*user, policy, rule);
        if (status == 77) {
            GTEST_SKIP() << "polkitd cannot run here";
        }
        EXPECT_EQ(status == 0, ours) << status;
    }
}

// The launcher runs as root from the prefix: a folder on the way that somebody else may change
// would let them replace it. Refused before anything is written; a DESTDIR is not checked.
TEST(Install, RefusesAPrefixThatSomebodyElseCouldChange) {
    TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const fs::path users = base.path() / "users";
    const fs::path open_to_all = base.path() / "open";
    fs::create_directory(users);
    fs::create_directory(open_to_all);
    ASSERT_EQ(::chmod(open_to_all.c_str(), 0777), 0);
    // As root, a folder of nobody's; otherwise our own folder is already not root's.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
    }
    for (const fs::path& prefix : {users / "opt/orvantix-vpn", open_to_all / "orvantix-vpn"}) {
        SCOPED_TRACE(prefix);
        EXPECT_NE(run_install({}, prefix.string()), 0);
        EXPECT_FALSE(fs::exists(prefix));
    }
}

}  // namespace
}  // namespace orvantix::testing
