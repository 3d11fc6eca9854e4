// `cmake --install` with DESTDIR: the launcher lands beside the program and the polkit action
// names the installed launcher.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace orvantix::testing {
namespace {

namespace fs = std::filesystem;

int run_install(const fs::path& destdir, const std::string& prefix) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("DESTDIR", destdir.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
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

TEST(Install, LauncherBesideTheProgramAndThePolkitActionNamingIt) {
    TempDir destdir;
    const std::string prefix = "/opt/orvantix vpn";
    ASSERT_EQ(run_install(destdir.path(), prefix), 0);

    const fs::path launcher = destdir.path() / ("." + prefix) / "orvantix-vpn-elevate";
    struct stat st {};
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0) << launcher;
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111 && (st.st_mode & 022) == 0);

    const fs::path policy = destdir.path() / ("." + std::string(ORVANTIX_SYSTEM_DATA_DIR)) /
                            "polkit-1/actions/org.orvantix.vpn.policy";
    xmlDocPtr doc = xmlReadFile(policy.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << policy;
    EXPECT_EQ(text_at(doc, "/policyconfig/action/@id"), "org.orvantix.vpn.elevate");
    EXPECT_EQ(text_at(doc,
                      "/policyconfig/action/annotate"
                      "[@key='org.freedesktop.policykit.exec.path']"),
              prefix + "/orvantix-vpn-elevate");
    EXPECT_EQ(text_at(doc, "/policyconfig/action/message[not(@xml:lang)]"),
              "Для подключения ORVANTIX VPN нужны права на настройку сети");
    EXPECT_EQ(text_at(doc, "/policyconfig/action/defaults/allow_any"), "auth_admin");
    EXPECT_EQ(text_at(doc, "/policyconfig/action/defaults/allow_inactive"), "auth_admin");
    EXPECT_EQ(text_at(doc, "/policyconfig/action/defaults/allow_active"), "auth_admin_keep");
    xmlFreeDoc(doc);
}

}  // namespace
}  // namespace orvantix::testing
