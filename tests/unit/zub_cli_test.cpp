// The zub client without a server: its URL, netrc and listing-line readers,
// and the exit codes of what fails before a login.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zub_listing.h"
#include "support/zub_run.h"
#include "zub_url.h"

namespace {

struct UrlRow {
  const char* text;
  const char* host;
  int port;
  const char* user;      // nullptr: none in the URL
  const char* password;  // nullptr: none in the URL
  const char* path;
  int endsInSlash;
  int implicitTls;
};

TEST(ZubUrl, ReadsTheParts) {
  const UrlRow rows[] = {
      {"ftp://host", "host", 21, nullptr, nullptr, "", 1, 0},
      {"FTP://Host.example:2121/", "Host.example", 2121, nullptr, nullptr, "", 1, 0},
      {"ftp://127.0.0.1:65535/a/b.txt", "127.0.0.1", 65535, nullptr, nullptr, "a/b.txt", 0, 0},
      {"ftp://anna@h/dir/", "h", 21, "anna", nullptr, "dir/", 1, 0},
      {"ftp://anna:@h/x", "h", 21, "anna", "", "x", 0, 0},
      {"ftp://anna:p%40ss:w@h:21/x", "h", 21, "anna", "p@ss:w", "x", 0, 0},
      {"ftp://anna:p@ss@h/x", "h", 21, "anna", "p@ss", "x", 0, 0},  // the last '@' ends the login
      {"ftp://h//abs/dir", "h", 21, nullptr, nullptr, "/abs/dir", 0, 0},
      {"ftp://h/sub%20dir/a%2Fb%25", "h", 21, nullptr, nullptr, "sub dir/a/b%", 0, 0},
      {"ftp://h/name with spaces", "h", 21, nullptr, nullptr, "name with spaces", 0, 0},
      {"ftp://my_host-1/%e4", "my_host-1", 21, nullptr, nullptr, "\xe4", 0, 0},
      {"ftps://h/x", "h", 990, nullptr, nullptr, "x", 0, 1},
      {"FTPS://anna@h:2331/", "h", 2331, "anna", nullptr, "", 1, 1},
  };
  for (const UrlRow& row : rows) {
    SCOPED_TRACE(row.text);
    ZubUrl url;
    char err[200] = "";
    ASSERT_EQ(zubUrlParse(row.text, &url, err, sizeof err), 0) << err;
    EXPECT_STREQ(url.host, row.host);
    EXPECT_EQ(url.port, row.port);
    EXPECT_EQ(url.hasUser, row.user != nullptr);
    if (row.user != nullptr) {
      EXPECT_STREQ(url.user, row.user);
    }
    EXPECT_EQ(url.hasPassword, row.password != nullptr);
    if (row.password != nullptr) {
      EXPECT_STREQ(url.password, row.password);
    }
    EXPECT_STREQ(url.path, row.path);
    EXPECT_EQ(url.endsInSlash, row.endsInSlash);
    EXPECT_EQ(url.implicitTls, row.implicitTls);
  }
}

TEST(ZubUrl, RefusesWithOneReasonAndNeverThePassword) {
  const std::string longName(65, 'a');
  const struct {
    std::string text;
    const char* reason;
  } rows[] = {
      {"http://h/x", "starts with ftp://"},
      {"h/x", "starts with ftp://"},
      {"ftpes://h/x", "starts with ftp:// or ftps://"},
      {"ftp:///x", "no host"},
      {"ftp://", "no host"},
      {"ftp://secret1@/x", "no host"},
      {"ftp://:secret1@h/x", "user name before '@' is empty"},
      {"ftp://h:0/x", "port"},
      {"ftp://h:65536/x", "port"},
      {"ftp://h:/x", "port"},
      {"ftp://h:21a/x", "port"},
      {"ftp://h:000021/x", "port"},
      {"ftp://[::1]/x", "IPv6"},
      {"ftp://ho st/x", "host name holds"},
      {"ftp://h%41/x", "host name holds"},
      {"ftp://" + longName + "/x", "host name is longer than 64"},
      {"ftp://" + longName + ":secret1@h/x", "user name is longer than 64"},
      {"ftp://u:" + longName + "@h/x", "password is longer than 64"},
      {"ftp://h/a%0d%0aDELE%20x", "path holds a control character"},
      {"ftp://h/a%00", "path holds a control character"},
      {"ftp://u:sec%0Aret1@h/x", "password holds a control character"},
      {"ftp://h/a%2", "bad %-escape in the path"},
      {"ftp://h/a%zz", "bad %-escape in the path"},
      {"ftp://u:secret1%@h/x", "bad %-escape in the password"},
      {"ftp://h/" + std::string(1100, 'p'), "path is longer than"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ZubUrl url;
    char err[200] = "";
    EXPECT_EQ(zubUrlParse(row.text.c_str(), &url, err, sizeof err), -1);
    EXPECT_NE(std::string(err).find(row.reason), std::string::npos) << err;
    EXPECT_EQ(std::string(err).find("secret1"), std::string::npos) << err;
  }
}

TEST(ZubNetrc, FindsTheEntryOfTheHost) {
  const char* text =
      "default login anonymous password guest\n"
      "machine other.example login bob password bobpw\n"
      "macdef init\ncd /pub\nmachine h login mallory password evil\n\n"
      "machine h.example\n  login anna\n  password \"two words\"\n"
      "machine h.example login carl password carlpw account x\n";
  const struct {
    const char* host;
    const char* user;
    int result;
    const char* login;
    const char* password;
  } rows[] = {
      {"h.example", nullptr, 1, "anna", "two words"},
      {"H.EXAMPLE", "", 1, "anna", "two words"},
      {"h.example", "carl", 1, "carl", "carlpw"},
      {"other.example", nullptr, 1, "bob", "bobpw"},
      {"unknown", nullptr, 1, "anonymous", "guest"},  // the default entry
      {"h", nullptr, 1, "anonymous", "guest"},        // inside a macro: not an entry
      {"h.example", "dora", 0, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " " + (row.user ? row.user : "(any)"));
    char login[100] = "", password[100] = "", err[200] = "";
    EXPECT_EQ(zubNetrcLookup(text, row.host, row.user, login, sizeof login, password, sizeof password, err,
                             sizeof err),
              row.result);
    if (row.result == 1) {
      EXPECT_STREQ(login, row.login);
      EXPECT_STREQ(password, row.password);
    }
  }
  char login[100], password[100], err[200] = "";
  EXPECT_EQ(zubNetrcLookup("machine h login", "h", nullptr, login, 100, password, 100, err, sizeof err), -1);
  EXPECT_EQ(zubNetrcLookup("machine h frobnicate x", "h", nullptr, login, 100, password, 100, err, sizeof err), -1);
  EXPECT_EQ(zubNetrcLookup("", "h", nullptr, login, 100, password, 100, err, sizeof err), 0);
}

TEST(ZubListing, ReadsTheLinesOfEachLayout) {
  const struct {
    const char* line;
    int result;
    char type;
    long long size;
    const char* name;
  } rows[] = {
      // vsftpd, pure-ftpd, proftpd, pyftpdlib
      {"-rw-r--r--    1 1000     1000       200009 Dec 08 03:18 a.bin", 1, 'f', 200009, "a.bin"},
      {"-rw-r--r--    1 1000       ftptest        200009 Dec  8 03:18 a b.bin", 1, 'f', 200009, "a b.bin"},
      {"-rw-r--r--   1 ftptest  ftptest        10 Jan  1  2001 r2.txt", 1, 'f', 10, "r2.txt"},
      {"drwxr-xr-x   2 root     root         4096 Dec 08 03:18 sub dir", 1, 'd', 4096, "sub dir"},
      // no group column; a size above 4 GiB; a name that starts with a blank
      {"-rw-r--r-- 1 anna 5368709120 Feb 29 2024  lead", 1, 'f', 5368709120LL, " lead"},
      {"lrwxrwxrwx    1 0        0               4 Dec 08 03:18 link -> a.bin", 1, 'l', 4, "link"},
      {"srwxrwxrwx    1 0        0               0 Dec 08 03:18 sock", 1, 'o', 0, "sock"},
      {"12-08-26  03:18PM       <DIR>          Sub Dir", 1, 'd', -1, "Sub Dir"},
      {"12-08-2026  03:18PM             1234 file one.txt", 1, 'f', 1234, "file one.txt"},
      {"total 12", 0, 0, -1, ""},
      {"drwxr-xr-x    2 0        0            4096 Dec 08 03:18 .", 0, 0, 0, ""},
      {"drwxr-xr-x    2 0        0            4096 Dec 08 03:18 ..", 0, 0, 0, ""},
      {"", 0, 0, -1, ""},
      {"a.bin", -1, 0, -1, ""},                                              // NLST, not LIST
      {"-rw-r--r--    1 1000     1000       200009 Xyz 08 03:18 a.bin", -1, 0, -1, ""},
      {"-rw-r--r--    1 1000     1000       200009 Dec 08 03:18", -1, 0, -1, ""},  // no name
      {"12-08-26  03:18PM       12,345 x", -1, 0, -1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    ZubEntry e;
    ASSERT_EQ(zubParseListLine(row.line, &e), row.result);
    if (row.result != 1) continue;
    EXPECT_EQ(e.type, row.type);
    EXPECT_EQ(e.size, row.size);
    EXPECT_STREQ(e.name, row.name);
  }
}

// ---- exit codes of runs that end before a login ----

class ZubExit : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("zub-cli-home-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home() const { return home_.string(); }

  // A port on 127.0.0.1 where nothing listens (bound, then let go).
  static int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }

  std::filesystem::path home_;
};

TEST_F(ZubExit, EachFailureHasItsCodeAndOneLine) {
  int refused = freePort();
  // A listener that takes the connection and never greets.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string quiet = "ftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  std::string closed = "ftp://127.0.0.1:" + std::to_string(refused) + "/x";
  const std::vector<std::string> login{"ZUB_USER=anna", "ZUB_PASSWORD=secret1"};

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* says;
  } rows[] = {
      {{}, {}, 2, "usage: zub get"},
      {{"fetch", "ftp://h/x"}, {}, 2, "unknown command fetch"},
      {{"get", "--frob", "ftp://h/x"}, {}, 2, "unknown option --frob"},
      {{"get", "-j", "0", "ftp://h/x"}, {}, 2, "-j takes 1 to 32"},
      {{"get", "-j33", "ftp://h/x"}, {}, 2, "-j takes 1 to 32"},
      {{"get", "--timeout"}, {}, 2, "--timeout needs a value"},
      {{"get", "--progress=fancy", "ftp://h/x"}, {}, 2, "unknown progress mode"},
      {{"get", "ftp://u:secret1@h:99999/x"}, {}, 2, "malformed URL: the port"},
      {{"get", "ftp://h/dir/"}, {}, 2, "use get -r"},
      {{"get", "ftp://h/a", "ftp://other/b"}, {}, 2, "same server"},
      {{"get", "ftps://h/a", "ftp://h:990/b"}, {}, 2, "same server"},
      {{"get", "-k", "ftp://h/x"}, {}, 2, "-k and --cacert are for TLS: use an ftps:// URL or --ssl-reqd"},
      {{"get", "--cacert", ZUB_CLI_PATH, "ftp://h/x"}, {}, 2, "-k and --cacert are for TLS"},
      {{"get", "--ssl-reqd", "--cacert"}, {}, 2, "--cacert needs a value"},
      {{"get", "--cacert=/no/such/ca.pem", "ftps://h/x"}, login, 3, "cannot read /no/such/ca.pem"},
      {{"get", "ftp://h/a", "ftp://h/b", "-o", "x"}, {}, 2, "single download"},
      {{"get", "ftp://h/a/x", "ftp://h/b/x"}, {}, 2, "two transfers would write x"},
      {{"put", ZUB_CLI_PATH, ZUB_CLI_PATH, "ftp://h/d/"}, {}, 2, "two transfers would write d/zub"},
      {{"get", "ftp://anna@h/a"}, {}, 2, "no password for anna on h"},
      {{"quote", "ftp://h/", "DELE a\r\nRMD b"}, {}, 2, "line break"},
      {{"put", home() + "/missing.bin", closed}, login, 3, "missing.bin: No such file"},
      {{"get", closed, "-o", home() + "/no/such/dir/x"}, login, 3, "cannot write"},
      {{"get", closed, "-d", home()}, login, 4, "Connection refused"},
      {{"get", quiet, "--timeout", "1", "-d", home()}, login, 7, "timed out"},
  };
  for (const auto& row : rows) {
    std::string cmd;
    for (const std::string& s : row.args) cmd += s + " ";
    SCOPED_TRACE(cmd);
    ZubRun run = runZub(row.args, home(), row.env, 60);
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("secret1"), std::string::npos) << run.err;
  }
  close(silent);
  // Nothing of a failed download stays behind.
  EXPECT_FALSE(std::filesystem::exists(home() + "/x"));
  EXPECT_FALSE(std::filesystem::exists(home() + "/x.zubpart"));
}

TEST_F(ZubExit, HelpListsTheCodesAndAPasswordInTheUrlIsWarnedAbout) {
  ZubRun help = runZub({"--help"}, home());
  EXPECT_EQ(help.status, 0);
  for (const char* line : {"  0  every", "  2  usage", "  3  a local", "  4  the server could not", "  5  the server refused the login",
                           "  6  the server refused an", "  7  timed out", "  8  a transfer", "130 interrupted"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  for (const char* option : {"ftps://", "--ssl-reqd, --ftp-ssl", "--ftp-ssl-control", "--cacert FILE", "-k, --insecure", "--epsv", "--pauses"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  std::string closed = "ftp://anna:secret1@127.0.0.1:" + std::to_string(freePort()) + "/x";
  ZubRun run = runZub({"get", closed, "-d", home()}, home());
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.err.find("warning: a password in the URL"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("secret1"), std::string::npos) << run.err;

  // A ~/.netrc that others may read is not used.
  std::string netrc = home() + "/.netrc";
  std::ofstream(netrc) << "machine 127.0.0.1 login anna password secret1\n";
  chmod(netrc.c_str(), 0644);
  run = runZub({"get", "ftp://127.0.0.1:" + std::to_string(freePort()) + "/x"}, home());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("can be read by other users"), std::string::npos) << run.err;
}

}  // namespace
