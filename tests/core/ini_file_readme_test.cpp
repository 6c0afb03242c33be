// The settings example in the README, read by the settings storage: copied into a file as it
// stands, it must do what the text around it says (capture on, into /tmp/mix.wav).

#include "core/unaIniFile.h"

#include "temp_dir_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The first indented block (lines starting with four blanks) after heading, without the indent.
std::string exampleAfter(const std::string& markdown, const std::string& heading)
{
    std::istringstream in(markdown.substr(std::min(markdown.find(heading), markdown.size())));
    std::string line;
    std::string block;
    while (std::getline(in, line)) {
        if (line.rfind("    ", 0) == 0)
            block += line.substr(4) + "\n";
        else if (!block.empty())
            break;
    }
    return block;
}

} // namespace

TEST(ReadmeSettings, TheExampleTurnsCaptureOnIntoItsFile)
{
    std::ifstream readme(std::string(VELMORA_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme.good());
    std::ostringstream text;
    text << readme.rdbuf();
    std::string example = exampleAfter(text.str(), "### Settings and WAV capture");
    ASSERT_NE(example.find("wav_write.enabled"), std::string::npos) << example;
    if (example.find("[settings]") == std::string::npos)
        example = "[settings]\n" + example; // a bare list of keys means the settings section

    const TempDir dir("readme_settings_test");
    ASSERT_TRUE(dir.made());
    const std::string path = dir.path("velmora.ini");
    std::ofstream(path, std::ios::binary) << example;
    {
        auto ini = unaMakePtr<unaIniFile>(path, "settings", 1000, false);
        EXPECT_TRUE(ini->get("wav_write.enabled", false)) << example;
        EXPECT_EQ(ini->get("wav_write.file.name", ""), "/tmp/mix.wav") << example;
    }
}
