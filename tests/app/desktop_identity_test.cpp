// The program's desktop identity: the desktop file name it reports is the id of the desktop
// entry the build installs, whose name and icon the desktop then shows for its windows.

#include "toolkit/gui_support.h"

#include "app/DesktopIdentity.h"

#include <QGuiApplication>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(DesktopIdentity, ReportsTheInstalledDesktopEntryAndLeavesTheCaptionsAlone)
{
    const QString displayNameBefore = QGuiApplication::applicationDisplayName();
    applyDesktopIdentity();
    const std::string id = velmoraDesktopId();
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), id);
    EXPECT_FALSE(id.ends_with(".desktop")); // Qt wants the id, not the file name
    // A display name would be added to every window caption.
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), displayNameBefore);

    // The entry of that id, as the build makes it for installing, names the program and its icon.
    const std::string entry = readText(std::string(VELMORA_DATA_BUILD_DIR) + "/" + id + ".desktop");
    EXPECT_NE(entry.find("\nName=Velmora Tongenerator\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + id + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=velmora\n"), std::string::npos) << entry;
}
