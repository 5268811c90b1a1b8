// The block zavo-alsa-setup keeps in a user's ALSA configuration: whatever else the file
// holds stays as it was, a second run replaces the block instead of adding one, and taking
// it out leaves the file as the user had it.

#include <gtest/gtest.h>

#include "tools/zavo-alsa-setup/user_alsa_config.h"

namespace zavo::tools {
namespace {

constexpr char kSnippet[] =
    "pcm_type.zavo { lib \"/home/u/.local/lib/alsa-lib/libasound_module_pcm_zavo.so\" }\n"
    "pcm.zavo { type plug slave.pcm { type zavo } }\n";

TEST(UserAlsaConfig, TheBlockComesAndGoesAndTheUsersLinesStay) {
    const std::string own = "pcm.!default hw:1\n# my card\nctl.!default hw:1";  // no last newline
    const std::string once = withBlock(withoutBlock(own), kSnippet, false);
    EXPECT_EQ(once.rfind(own + "\n" + kBlockBegin + "\n" + kSnippet + kBlockEnd + "\n", 0), 0u)
        << once;

    // Again, now as the default device: one block, with the default line at its end.
    const UserAlsaConfig read = withoutBlock(once);
    EXPECT_TRUE(read.hadBlock);
    EXPECT_FALSE(read.hadDefault);
    EXPECT_EQ(read.before, own + "\n");
    const std::string twice = withBlock(read, kSnippet, true);
    EXPECT_EQ(twice, own + "\n" + kBlockBegin + "\n" + kSnippet + kDefaultLine + "\n" + kBlockEnd +
                         "\n");
    EXPECT_TRUE(withoutBlock(twice).hadDefault);

    // Lines the user added after the block are theirs, and stay when it is taken out.
    const std::string later = twice + "pcm.mine { type hw card 2 }\n";
    EXPECT_EQ(withoutBlock(later).before, own + "\npcm.mine { type hw card 2 }\n");
    EXPECT_FALSE(withoutBlock(own).hadBlock);
}

TEST(UserAlsaConfig, TheModuleIsReadFromTheSnippet) {
    EXPECT_EQ(moduleNamedIn(kSnippet).value_or(""),
              "/home/u/.local/lib/alsa-lib/libasound_module_pcm_zavo.so");
    EXPECT_EQ(moduleNamedIn("# lib \"/commented/out.so\"\npcm.zavo { }\n"), std::nullopt);
}

}  // namespace
}  // namespace zavo::tools
