// The blocknotify and walletnotify lines of tarnel.conf.
#include <gtest/gtest.h>

#include <fstream>

#include "node/config.h"
#include "testkit.h"

// Each case writes a fresh owner-only file and checks both commands. Leading and trailing blanks
// of a line are trimmed, the key is what precedes the first "=", and the rest is kept verbatim.
// Each matching line overwrites the previous value, so an empty last value clears it. A blank
// before "=" makes the key unknown.
TEST(NodeConfigNotify, CommandsAreTakenAsWritten) {
  struct {
    const char* name;
    std::string text;
    std::string wantBlock;
    std::string wantWallet;
  } cases[] = {
      {"none", "rpcport=9000\n", "", ""},
      {"both", "blocknotify=echo %s >> tips\nwalletnotify=./paid.sh %s\n", "echo %s >> tips",
       "./paid.sh %s"},
      {"value keeps equals signs and inner blanks", "blocknotify=X=1  sh -c 'echo %s'\n",
       "X=1  sh -c 'echo %s'", ""},
      {"the last line counts", "blocknotify=first\nblocknotify=second\n", "second", ""},
      {"an empty value means none", "walletnotify=one\nwalletnotify=\n", "", ""},
      {"commented out", "#blocknotify=echo\n", "", ""},
      {"blank before equals is another key", "blocknotify =echo\n", "", ""},
      {"other unknown keys still ignored", "blocknotify=a\nnotify=b\nwalletnotifyx=c\n", "a", ""},
  };
  for (const auto& c : cases) {
    TNTempDir dir;
    std::ofstream(dir.file("tarnel.conf"), std::ios::binary) << c.text;
    // The file must be 0600, or it is refused before any line is read.
    std::filesystem::permissions(dir.file("tarnel.conf"), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    TNError error;
    // A port override of 0 means none.
    std::optional<TNNodeConfig> config = TNNodeConfig::configWithDataDir(dir.path(), 0, &error);
    ASSERT_TRUE(config) << c.name << ": " << error.message;
    EXPECT_EQ(config->blockNotify(), c.wantBlock) << c.name;
    EXPECT_EQ(config->walletNotify(), c.wantWallet) << c.name;
  }
}
