// The three packers that build an OTA client's image from an update package: modem-firmware-artifact
// (Mender), modem-firmware-swu (SWUpdate) and modem-firmware-bundle (RAUC). Each checks the package
// with `modem-flasher-ota --check-package`, the updater's own package code, so that no image is
// written of a package modem-flasher would refuse on every device; each carries the package's
// version file into the image and its metadata; and the `make artifact`, `make swu` and `make raucb`
// lines of the documentation run as they are written.
#include "harness/child.h"
#include "harness/files.h"
#include "harness/ota.h"
#include "harness/paths.h"
#include "harness/sim.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

const std::string artifact_name = "modem-fw-2.0";
const std::string package_version = "2.0.1 build 7";

// What a packer put into its image: the files of the package it holds and the version its metadata
// gives the modem firmware ("" when it gives none).
struct Image {
    std::vector<std::string> files;
    std::string version;
    std::string metadata; // the metadata as the client reads it, for the failure messages
};

// The lines of `text` that begin with `prefix`, without it.
std::vector<std::string> values_after(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, prefix.size(), prefix) == 0) {
            values.push_back(line.substr(start + prefix.size()));
        }
    }
    return values;
}

// Runs `command` in a shell; what it printed on standard output (its errors go with it).
std::string shell_output(const std::string &command)
{
    TempDir scratch;
    run_command({"/bin/sh", "-c", command + " 2>&1"}, scratch / "out");
    return read_file(scratch / "out");
}

// The members of the tar archive at `path`, in order.
std::vector<std::string> tar_members(const std::string &path)
{
    std::vector<std::string> members;
    std::istringstream lines(shell_output("tar -tf '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        members.push_back(line);
    }
    return members;
}

// A packer, the tools it needs (absolute paths), its command line for a package, and how its image
// is read back.
struct Packer {
    const char *name; // the script's name, which begins its messages
    const char *script;
    std::vector<const char *> tools;
    // The arguments after the script for `package`, writing `output`; `keys` holds sign.key and
    // sign.pem.
    std::function<std::vector<std::string>(const std::string &package, const std::string &output,
                                           const std::string &keys)>
        arguments;
    // The image at `path`, unpacked under `scratch`.
    std::function<Image(const std::string &path, const std::string &scratch)> read;
    std::string default_version; // the metadata's version of a package without a version file
};

const std::vector<Packer> &packers()
{
    static const std::vector<Packer> all = {
        {"modem-firmware-artifact",
         "ota/mender/modem-firmware-artifact",
         {"/usr/bin/mender-artifact"},
         [](const std::string &package, const std::string &output, const std::string &) {
             return std::vector<std::string>{"-n", artifact_name, "-t", "test-board", "-o", output, package};
         },
         [](const std::string &path, const std::string &) {
             Image image;
             image.metadata = shell_output("mender-artifact read '" + path + "'");
             image.files = values_after(image.metadata, "name:     ");
             const auto versions = values_after(image.metadata, "rootfs-image.modem-firmware.version: ");
             image.version = versions.size() == 1 ? versions[0] : "?";
             return image;
         },
         artifact_name},
        {"modem-firmware-swu",
         "ota/swupdate/modem-firmware-swu",
         {"/usr/bin/openssl", "/usr/bin/cpio"},
         [](const std::string &package, const std::string &output, const std::string &keys) {
             return std::vector<std::string>{
                 "-H", "test-board:1.0",   "-d", "/dev/ttyACM0", "-k",   keys + "/sign.key",
                 "-c", keys + "/sign.pem", "-o", output,         package};
         },
         [](const std::string &path, const std::string &scratch) {
             Image image;
             run_command({"/bin/sh", "-c", "cd '" + scratch + "' && cpio -i --quiet < '" + path + "'"});
             image.metadata = read_file(scratch + "/sw-description");
             image.files = tar_members(scratch + "/package.tar");
             // The image entry's version (its lines are indented further than the software's).
             const std::string key = "\n                version = \"";
             if (const auto at = image.metadata.find(key); at != std::string::npos) {
                 const auto start = at + key.size();
                 image.version = image.metadata.substr(start, image.metadata.find("\";\n", start) - start);
             }
             return image;
         },
         ""},
        {"modem-firmware-bundle",
         "ota/rauc/modem-firmware-bundle",
         {"/usr/bin/rauc", "/usr/bin/mksquashfs", "/usr/bin/unsquashfs", "/usr/bin/openssl"},
         [](const std::string &package, const std::string &output, const std::string &keys) {
             return std::vector<std::string>{"-t",   "test-board",       "-k", keys + "/sign.key",
                                             "-c",   keys + "/sign.pem", "-o", output,
                                             package};
         },
         [](const std::string &path, const std::string &scratch) {
             Image image;
             run_command({"/usr/bin/unsquashfs", "-q", "-n", "-d", scratch + "/content", path});
             image.metadata = read_file(scratch + "/content/manifest.raucm");
             image.files = tar_members(scratch + "/content/package.tar");
             const auto versions = values_after(image.metadata, "version=");
             image.version = versions.size() == 1 ? versions[0] : "?";
             // And as RAUC reads it.
             const std::string info =
                 shell_output("rauc info --no-verify --output-format=shell '" + path + "'");
             image.metadata += info;
             if (values_after(info, "RAUC_MF_VERSION=") !=
                 std::vector<std::string>{"'" + image.version + "'"}) {
                 image.version += " (rauc info disagrees)";
             }
             return image;
         },
         "1.0"},
    };
    return all;
}

// Why `packer` cannot run here, or "".
std::string unavailable_reason(const Packer &packer)
{
    for (const char *tool : packer.tools) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) + " is not installed (make check installs it)";
        }
    }
    if (::access(executable_path("modem-flasher-ota").c_str(), X_OK) != 0) {
        return executable_path("modem-flasher-ota") + " is not built";
    }
    return "";
}

class OtaPackers : public ::testing::Test {
  protected:
    void SetUp() override
    {
        link_updater(work_ / "bin");
        ASSERT_TRUE(make_signing_key(work_.path(), "sign")) << "openssl req failed";
        const char *path = std::getenv("PATH");
        path_ = work_ / "bin:" + (path != nullptr ? path : "/usr/bin:/bin");
    }

    // A package the simulated modem would take, in WORK/NAME/package (the directory name gives the
    // image's tar archive its name), with a version file holding `version` unless it is empty.
    std::string make_package(const std::string &name, const std::string &version = "")
    {
        const std::string dir = work_ / name + "/package";
        fs::create_directories(dir);
        const std::string image = pattern(4096);
        write_file(dir + "/firmware", image);
        write_file(dir + "/checksum.txt", md5_hex(image) + "\n");
        write_file(dir + "/targets", targets);
        if (!version.empty()) {
            write_file(dir + "/version", version + "\n");
        }
        return dir;
    }

    // Runs `packer` (the script of the source tree, or `script`) for `package` with PATH `path`,
    // writing OUT/image in a directory of its own that is also its working directory and TMPDIR;
    // `extra` goes before the package.
    ProcessResult run(const Packer &packer, const std::string &package, const std::string &out,
                      const std::string &path, const std::vector<std::string> &extra = {},
                      const std::string &script = "")
    {
        fs::create_directories(out);
        std::vector<std::string> argv = {"env", "PATH=" + path, "TMPDIR=" + out, "/bin/sh",
                                         script.empty() ? source_path(packer.script) : script};
        std::vector<std::string> arguments = packer.arguments(package, out + "/image", work_.path());
        arguments.insert(arguments.end() - 1, extra.begin(), extra.end());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Child("/usr/bin/env", argv, out).finish(120'000);
    }

    TempDir work_;
    std::string path_; // WORK/bin (modem-flasher-ota of this build) first, then the test's PATH
};

#define SKIP_WITHOUT(packer)                                                                                 \
    do {                                                                                                     \
        if (const std::string reason = unavailable_reason(packer); !reason.empty()) {                        \
            GTEST_SKIP() << reason;                                                                          \
        }                                                                                                    \
    } while (false)

// Packages modem-flasher refuses on every device, before it opens the tty or at the modem's
// identification: every packer refuses them with the reason, status 1, and writes nothing.
TEST_F(OtaPackers, BadPackagesAreRefusedWithTheirReasons)
{
    for (const Packer &packer : packers()) {
        SKIP_WITHOUT(packer);
    }
    const std::string image = pattern(4096);
    const std::string md5 = md5_hex(image);
    struct Case {
        const char *name;
        const char *file; // the package file written over
        std::string content;
        std::string message; // after "<packer>: "; "@DIR@" for the package directory
    };
    const std::vector<Case> cases = {
        {"checksum split over two lines", "checksum.txt", md5.substr(0, 16) + "\n" + md5.substr(16) + "\n",
         "Invalid checksum. Expected 32 byte MD5 hash"},
        // modem-flasher reads the checksum up to the NUL: 16 digits.
        {"NUL in checksum.txt", "checksum.txt",
         md5.substr(0, 16) + std::string(1, '\0') + md5.substr(16) + "\n",
         "Invalid checksum. Expected 32 byte MD5 hash"},
        {"wrong MD5", "checksum.txt", md5_hex(image + "x") + "\n",
         "Checksum mismatch. The MD5 of @DIR@/firmware is " + md5 + ", checksum.txt says " +
             md5_hex(image + "x")},
        // modem-flasher reads the targets up to the NUL: none.
        {"NUL in targets", "targets", std::string(1, '\0') + targets, "@DIR@/targets names no modem"},
        {"empty targets", "targets", "", "@DIR@/targets names no modem"},
        {"blank targets", "targets", " \r\n\t\n", "@DIR@/targets names no modem"},
        {"version file of two lines", "version", "2.0\n2.1\n",
         "Invalid version. Expected one line of text, found several"},
        {"firmware missing", "firmware", "", "Cannot open @DIR@/firmware. Error: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = make_package(c.name);
        if (std::string(c.file) == "firmware") {
            fs::remove(package + "/firmware");
        } else {
            write_file(package + "/" + c.file, c.content);
        }
        std::string message = c.message;
        if (const auto at = message.find("@DIR@"); at != std::string::npos) {
            message.replace(at, 5, package);
        }
        for (const Packer &packer : packers()) {
            SCOPED_TRACE(packer.name);
            const std::string out = work_ / c.name + "/out-" + packer.name;
            const ProcessResult result = run(packer, package, out, path_);
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find(std::string(packer.name) + ": " + message + "\n"), std::string::npos)
                << result.err;
            EXPECT_EQ(result.out, "");
            // Nothing written: no image, no temporary file left.
            EXPECT_TRUE(fs::is_empty(out)) << out;
        }
    }
}

// A good package with and without a version file: the image holds the package as it is, and its
// metadata gives the package's version as the modem firmware's (Mender: the software version the
// device provides; SWUpdate: the image entry's name and version, installed only if different; RAUC:
// the bundle's version).
TEST_F(OtaPackers, GoodPackageAndItsVersionTravelIntoTheImage)
{
    for (const Packer &packer : packers()) {
        SCOPED_TRACE(packer.name);
        SKIP_WITHOUT(packer);
        for (const bool versioned : {false, true}) {
            SCOPED_TRACE(versioned ? "with a version file" : "without a version file");
            const std::string label = std::string(packer.name) + (versioned ? "-versioned" : "");
            const std::string package = make_package(label, versioned ? package_version : "");
            const std::string out = work_ / label + "/out";
            const ProcessResult result = run(packer, package, out, path_);
            ASSERT_EQ(result.status, 0) << result.out << result.err;
            ASSERT_TRUE(fs::exists(out + "/image"));
            // The image alone: its temporary files went.
            EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
            fs::create_directories(work_ / label + "/read");
            const Image image = packer.read(out + "/image", work_ / label + "/read");
            std::vector<std::string> files = {"firmware", "checksum.txt", "targets"};
            if (versioned) {
                files.push_back("version");
            }
            EXPECT_EQ(image.files, files) << image.metadata;
            EXPECT_EQ(image.version, versioned ? package_version : packer.default_version) << image.metadata;
            if (std::string(packer.name) == "modem-firmware-swu") {
                const std::string entry = "                name = \"modem-firmware\";\n"
                                          "                version = \"" +
                                          package_version +
                                          "\";\n"
                                          "                install-if-different = true;\n"
                                          "                type = \"modem-firmware\";\n"
                                          "                installed-directly = true;\n";
                EXPECT_EQ(image.metadata.find(entry) != std::string::npos, versioned) << image.metadata;
                EXPECT_NE(image.metadata.find("                type = \"modem-firmware\";\n"
                                              "                installed-directly = true;\n"),
                          std::string::npos)
                    << image.metadata;
                // The software's own version stays -v's (default 1.0).
                EXPECT_NE(image.metadata.find("\n    version = \"1.0\";\n"), std::string::npos)
                    << image.metadata;
            }
        }
    }
}

// The bundle's version is the package's: -v may repeat it, not contradict it.
TEST_F(OtaPackers, BundleVersionOptionMustAgreeWithThePackage)
{
    const Packer &bundle = packers().at(2);
    SKIP_WITHOUT(bundle);
    const std::string package = make_package("versioned", package_version);
    const ProcessResult same = run(bundle, package, work_ / "same", path_, {"-v", package_version});
    EXPECT_EQ(same.status, 0) << same.err;
    const ProcessResult other = run(bundle, package, work_ / "other", path_, {"-v", "9.9"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "modem-firmware-bundle: -v 9.9, but the package's version file says " +
                             package_version + "; leave -v out to take it\n");
    EXPECT_TRUE(fs::is_empty(work_ / "other"));
    // Without a version file -v is the bundle's version, as it always was.
    const ProcessResult unversioned =
        run(bundle, make_package("unversioned"), work_ / "unversioned", path_, {"-v", "3.0"});
    ASSERT_EQ(unversioned.status, 0) << unversioned.err;
    fs::create_directories(work_ / "read");
    EXPECT_EQ(bundle.read(work_ / "unversioned/image", work_ / "read").version, "3.0");
}

// modem-flasher-ota is taken from beside the packer (both in /usr/bin once installed), else from
// the PATH. Without it no package can be checked: each packer says what is missing, and writes
// nothing.
TEST_F(OtaPackers, CheckerBesideThePackerElseOnThePath)
{
    const std::string path = "/usr/bin:/bin";
    for (const char *dir : {"/usr/bin", "/bin"}) {
        if (::access((std::string(dir) + "/modem-flasher-ota").c_str(), F_OK) == 0) {
            GTEST_SKIP() << dir << "/modem-flasher-ota is installed on this machine";
        }
    }
    const std::string package = make_package("package");
    for (const Packer &packer : packers()) {
        SCOPED_TRACE(packer.name);
        SKIP_WITHOUT(packer);
        const std::string out = work_ / "out-" + packer.name;
        const ProcessResult result = run(packer, package, out, path);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err,
                  std::string(packer.name) +
                      ": modem-flasher-ota is not installed (Debian package modem-flasher); it checks "
                      "the package as modem-flasher does on the device\n");
        EXPECT_TRUE(fs::is_empty(out));
        // Installed side by side (the bundle's hook beside it too, as in the source tree).
        const std::string bin = work_ / "installed-" + packer.name;
        fs::create_directories(bin);
        const std::string script = bin + "/" + fs::path(packer.script).filename().string();
        fs::copy_file(source_path(packer.script), script);
        fs::copy_file(source_path("ota/rauc/modem-firmware-hook"), bin + "/modem-firmware-hook");
        link_updater(bin);
        const ProcessResult beside = run(packer, package, out + "-beside", path, {}, script);
        EXPECT_EQ(beside.status, 0) << beside.err;
        EXPECT_TRUE(fs::exists(out + "-beside/image"));
    }
}

// The `make artifact`, `make swu` and `make raucb` lines of docs/ota.md and README.md, run as
// written from the top of the source tree: the paths they name (PACKAGE, KEY, CERT, OUTPUT) stand
// for files of a temporary directory, made there, and the optional settings in brackets are given.
// The Makefile's packers take modem-flasher-ota from the product tree BUILD, here the tree of the
// executables under test (`make` builds it there if it is not up to date: ctest runs this case
// alone in the tree, tests/build_tree_lock.cmake). Each line must exit with 0 and write its image.
TEST_F(OtaPackers, DocumentedMakeLinesRun)
{
    for (const Packer &packer : packers()) {
        SKIP_WITHOUT(packer);
    }
    if (const char *emulator = std::getenv("MF_TEST_EMULATOR"); emulator != nullptr && *emulator != '\0') {
        GTEST_SKIP() << "the packers run this machine's modem-flasher-ota";
    }
    const std::string tree = fs::path(executable_path("modem-flasher-ota")).parent_path();
    ASSERT_TRUE(fs::exists(tree + "/CMakeCache.txt"))
        << tree << " is no configured tree: make would build one";
    std::vector<std::string> lines;
    for (const char *document : {"docs/ota.md", "README.md"}) {
        std::istringstream text(read_file(source_path(document)));
        std::string joined;
        for (std::string line; std::getline(text, line);) {
            joined += line;
            if (!joined.empty() && joined.back() == '\\') {
                joined.pop_back();
                continue;
            }
            const std::size_t start = joined.find_first_not_of(" \t");
            if (start != std::string::npos) {
                const std::string command = joined.substr(start);
                for (const char *target : {"make artifact ", "make swu ", "make raucb "}) {
                    if (command.rfind(target, 0) == 0) {
                        lines.push_back(command);
                    }
                }
            }
            joined.clear();
        }
    }
    for (const char *target : {"make artifact ", "make swu ", "make raucb "}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string &line) { return line.rfind(target, 0) == 0; }))
            << "no line of docs/ota.md or README.md begins with \"" << target << "\"";
    }
    int n = 0;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        const std::string dir = work_ / ("line" + std::to_string(++n));
        fs::create_directories(dir);
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;) {
            if (word.size() >= 2 && word.front() == '[' && word.back() == ']') {
                word = word.substr(1, word.size() - 2); // an optional setting, given
            }
            words.push_back(word);
        }
        ASSERT_GE(words.size(), 2u);
        std::vector<std::string> argv = {"env",       "-u", "MAKEFLAGS",     "-u",
                                         "MAKELEVEL", "-u", "MFLAGS",        "BUILD=" + tree,
                                         "make",      "-C", source_path(""), "--no-print-directory"};
        std::string output;
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string word = words[i];
            const std::size_t equals = word.find('=');
            const std::string key = equals == std::string::npos ? "" : word.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
            if (key == "PACKAGE" || key == "KEY" || key == "CERT" || key == "OUTPUT") {
                const std::string path = dir + "/" + value;
                fs::create_directories(fs::path(path).parent_path());
                if (key == "PACKAGE") {
                    fs::rename(fs::path(make_package("line-package" + std::to_string(n))), path);
                } else if (key != "OUTPUT") {
                    fs::copy_file(work_ / (key == "KEY" ? "sign.key" : "sign.pem"), path);
                } else {
                    output = path;
                }
                word = key + "=" + path;
            }
            argv.push_back(word);
        }
        if (output.empty()) { // without it, the image would go into the source tree
            output = dir + "/image";
            argv.push_back("OUTPUT=" + output);
        }
        const ProcessResult result = Child("/usr/bin/env", argv, dir).finish(600'000);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(fs::exists(output) && fs::file_size(output) > 0) << output << "\n"
                                                                     << result.out << result.err;
    }
}

} // namespace
} // namespace mf::testing
