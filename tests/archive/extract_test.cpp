/*
 * Runs two installers, install_flat and install_tree, on archives that the tests build in memory
 * and write into a temporary directory. The flat one puts files under their bare names in a single
 * directory, while the tree one keeps the layout of the archive. After a call the tests inspect
 * the disk: contents, modes, link texts and, for hostile entries, the directory around the
 * destination. The archive's file name matters as much as its bytes, because its extension selects
 * the zip or the gzip reader.
 */
#include "archive/extract.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/archive_builder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qelt_core::ErrorKind;
using qelt_core::archive::ArchiveKind;
using qelt_core::archive::archive_kind;
using qelt_core::archive::install_flat;
using qelt_core::archive::install_tree;
using qelt_test::ArchiveEntry;
using qelt_test::read_bytes;
using qelt_test::write_bytes;

// Uses lstat so that a link reports its own mode and not that of its target. The mask 07777 keeps
// the permission bits plus setuid, setgid and sticky, and drops the file type. A missing file
// gives 0, which then fails a comparison with 0755.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class ArchiveTest : public ::testing::Test {
protected:
    // Must be declared before dest and outside, since their initialisers call tmp.path() and
    // members are initialised in declaration order.
    qelt_test::TempDir tmp;
    fs::path dest = tmp.path() / "root" / "dest";
    // The parent of dest, so an entry named "../evil" that was followed literally would appear
    // here, still inside the temporary directory.
    fs::path outside = tmp.path() / "root";

    // Writes the bytes next to root and not below it, so the archive file itself can never be
    // mistaken for something an installer produced.
    fs::path archive(std::string name, const std::string& bytes) {
        auto p = tmp.path() / name;
        write_bytes(p, bytes);
        return p;
    }
};

// Only a .zip extension, in either case, selects Zip; everything else falls to TarGz. The name
// ".zip" has no extension by the rules of std::filesystem, because a leading dot belongs to the
// stem, whereas ".llama.ZIP" does have one. A ".zip" on a parent directory does not count.
TEST(ArchiveKindTest, ExtensionDecides) {
    struct Case {
        const char* name;
        ArchiveKind kind;
    } cases[] = {
        {"a.zip", ArchiveKind::Zip},        {".llama.ZIP", ArchiveKind::Zip}, {"a.tar.gz", ArchiveKind::TarGz},
        {"a.tgz", ArchiveKind::TarGz},      {"archive", ArchiveKind::TarGz},  {".zip", ArchiveKind::TarGz},
        {"dir.zip/a.gz", ArchiveKind::TarGz},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_kind(c.name), c.kind) << c.name;
}

TEST_F(ArchiveTest, FlatZipPutsEveryFileDirectlyInTheDestination) {
    auto zip = archive("llama.zip", qelt_test::make_zip({
                                        ArchiveEntry::directory("build/"),
                                        ArchiveEntry::file("build/bin/llama-server", "server", 0755),
                                        ArchiveEntry::file("build/lib/libggml.so", "lib", 0644),
                                        ArchiveEntry::file("a/tool", "first"),
                                        ArchiveEntry::file("b/tool", "second"),
                                    }));
    ASSERT_TRUE(install_flat(zip, dest));
    EXPECT_EQ(read_bytes(dest / "llama-server"), "server");
    EXPECT_EQ(mode_of(dest / "llama-server"), 0755u);
    EXPECT_EQ(read_bytes(dest / "libggml.so"), "lib");
    // a/tool and b/tool both reduce to dest/tool, so the later entry wins.
    EXPECT_EQ(read_bytes(dest / "tool"), "second");
    // Catches a build, bin or lib directory left behind by the unpacking.
    for (const auto& e : fs::directory_iterator(dest)) EXPECT_TRUE(e.is_regular_file()) << e.path();
}

// In a flat directory the target lies beside the link, so the directory part of a link text would
// point to the wrong place. Both kinds of link therefore become symlinks that hold only the last
// component of their target.
TEST_F(ArchiveTest, FlatTarTurnsLinksIntoAliasesOfTheBareTargetName) {
    auto tgz = archive("llama.tar.gz", qelt_test::make_tar_gz({
                                           ArchiveEntry::file("lib/libfoo.so.1", "foo", 0755),
                                           ArchiveEntry::symlink("lib/libfoo.so", "../lib/libfoo.so.1"),
                                           ArchiveEntry::hardlink("bin/foo-again", "lib/libfoo.so.1"),
                                       }));
    // A second install replaces the aliases that the first one made.
    for (int round = 0; round < 2; ++round) {
        auto installed = install_flat(tgz, dest);
        ASSERT_TRUE(installed) << installed.error().text();
        // "../lib/libfoo.so.1" is cut to "libfoo.so.1".
        EXPECT_EQ(fs::read_symlink(dest / "libfoo.so"), "libfoo.so.1");
        // read_symlink throws on anything but a symlink, so this also proves that the hard link
        // was not installed as a second copy.
        EXPECT_EQ(fs::read_symlink(dest / "foo-again"), "libfoo.so.1");
        EXPECT_EQ(read_bytes(dest / "libfoo.so"), "foo");
    }
}

TEST_F(ArchiveTest, FlatReplacesALinkInsteadOfWritingThroughIt) {
    write_bytes(outside / "victim", "keep");
    fs::create_directories(dest);
    // Opening dest/tool for writing would follow this link and overwrite victim, so the installer
    // has to replace the name itself.
    fs::create_symlink(outside / "victim", dest / "tool");
    auto tgz = archive("t.tar.gz", qelt_test::make_tar_gz({ArchiveEntry::file("bin/tool", "new", 0755)}));
    ASSERT_TRUE(install_flat(tgz, dest));
    EXPECT_EQ(read_bytes(outside / "victim"), "keep");
    // is_symlink looks at the name without following it, so a link that survived would be seen
    // even if the content read back correctly.
    EXPECT_FALSE(fs::is_symlink(dest / "tool"));
    EXPECT_EQ(read_bytes(dest / "tool"), "new");
}

TEST_F(ArchiveTest, TreeReproducesDirectoriesModesAndInnerLinks) {
    for (const bool zip : {false, true}) {
        std::vector<ArchiveEntry> entries = {
            ArchiveEntry::directory("pkg/"),
            ArchiveEntry::directory("empty/"),
            ArchiveEntry::file("server.py", "print('hi')\n", 0755),
            ArchiveEntry::file("pkg/mod.py", "x = 1\n", 0600),
            ArchiveEntry::symlink("pkg/alias.py", "mod.py"),
        };
        if (!zip) entries.push_back(ArchiveEntry::hardlink("pkg/copy.py", "pkg/mod.py"));
        auto path = zip ? archive("fw.zip", qelt_test::make_zip(entries))
                        : archive("fw.tar.gz", qelt_test::make_tar_gz(entries));
        // Each format gets its own directory; otherwise the zip round could pass on files left by
        // the tar round.
        const auto target = dest / (zip ? "z" : "t");
        auto installed = install_tree(path, target);
        ASSERT_TRUE(installed) << installed.error().text();
        EXPECT_EQ(read_bytes(target / "server.py"), "print('hi')\n");
        EXPECT_EQ(mode_of(target / "server.py"), 0755u);
        // 0600 is narrower than what a usual umask gives a new file, so it can only come from the
        // mode stored in the archive.
        EXPECT_EQ(mode_of(target / "pkg/mod.py"), 0600u);
        EXPECT_TRUE(fs::is_directory(target / "empty"));
        // Unlike the flat installer, the tree keeps the link text as it is, since the target keeps
        // its place relative to the link.
        EXPECT_EQ(fs::read_symlink(target / "pkg/alias.py"), "mod.py");
        if (!zip) {
            EXPECT_EQ(read_bytes(target / "pkg/copy.py"), "x = 1\n");
        }
    }
}

TEST_F(ArchiveTest, FlatInstallOfADirectoryEntryMakesNothing) {
    auto tgz = archive("d.tar.gz", qelt_test::make_tar_gz({ArchiveEntry::directory("only/")}));
    ASSERT_TRUE(install_flat(tgz, dest));
    // is_empty throws when the path does not exist, so the installer must create dest even though
    // it has nothing to put there.
    EXPECT_TRUE(fs::is_empty(dest));
}

// Every way out of the destination: the flat installer skips the entry and installs the
// rest; the tree installer refuses the archive. Nothing appears outside in either case.
TEST_F(ArchiveTest, EntriesThatEscapeTheDestinationAreRefused) {
    // An absolute path inside the temporary directory, so an installer that obeyed it would leave
    // a trace the test can find and clean up.
    const std::string abs_target = (outside / "abs-evil").string();
    struct Case {
        const char* what;
        ArchiveEntry entry;
        // Empty for the link cases: there the thing that must not appear is the link itself,
        // inside dest, and it is checked separately.
        fs::path must_not_exist;
    } cases[] = {
        {"absolute path", ArchiveEntry::file(abs_target, "x"), outside / "abs-evil"},
        {"dot-dot", ArchiveEntry::file("../evil", "x"), outside / "evil"},
        {"dot-dot after a directory", ArchiveEntry::file("a/../../evil2", "x"), outside / "evil2"},
        {"symlink out", ArchiveEntry::symlink("lib/escape", "../../"), {}},
        {"absolute symlink", ArchiveEntry::symlink("passwd", abs_target), {}},
        {"hardlink out", ArchiveEntry::hardlink("copy", "../victim"), {}},
    };
    write_bytes(outside / "victim", "keep");
    for (const auto& c : cases) {
        for (const bool zip : {false, true}) {
            if (zip && c.entry.type == ArchiveEntry::Type::Hardlink) continue;  // zip has no hard links
            SCOPED_TRACE(std::string(c.what) + (zip ? " (zip)" : " (tar.gz)"));
            // The bad entry sits between two good ones. Finding "after" shows that the flat
            // installer went on past it; its absence shows that the tree installer did not.
            std::vector<ArchiveEntry> entries = {ArchiveEntry::file("good", "fine"), c.entry,
                                                 ArchiveEntry::file("after", "also")};
            auto bytes = zip ? qelt_test::make_zip(entries) : qelt_test::make_tar_gz(entries);
            auto path = archive(zip ? "evil.zip" : "evil.tar.gz", bytes);

            fs::remove_all(dest);
            ASSERT_TRUE(install_flat(path, dest));
            EXPECT_EQ(read_bytes(dest / "good"), "fine");
            EXPECT_EQ(read_bytes(dest / "after"), "also");
            if (c.entry.type == ArchiveEntry::Type::Symlink || c.entry.type == ArchiveEntry::Type::Hardlink) {
                // symlink_status does not follow links, so a dangling link would still count as
                // present. The flat name is the last component, for example "escape" for
                // "lib/escape".
                EXPECT_FALSE(fs::exists(fs::symlink_status(dest / fs::path(c.entry.path).filename())));
            }

            // Clears the flat result, or its "after" file would break the check made on the tree
            // result.
            fs::remove_all(dest);
            auto tree = install_tree(path, dest);
            ASSERT_FALSE(tree);
            // The same refusal has a different kind per format: Message with a "zip extract: "
            // prefix for zip, Io for tar.gz.
            EXPECT_EQ(tree.error().kind(), zip ? ErrorKind::Message : ErrorKind::Io) << tree.error().text();
            if (zip) {
                EXPECT_TRUE(tree.error().text().starts_with("zip extract: ")) << tree.error().text();
            }
            // For the absolute case, operator/ discards dest and yields the absolute path, so this
            // line looks at the outside location as well.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest / c.entry.path)));
            EXPECT_FALSE(fs::exists(dest / "after"));

            if (!c.must_not_exist.empty()) {
                EXPECT_FALSE(fs::exists(c.must_not_exist));
            }
            EXPECT_EQ(read_bytes(outside / "victim"), "keep");
        }
    }
}

TEST_F(ArchiveTest, TreeNeverWritesThroughALinkAlreadyInTheDestination) {
    fs::create_directories(outside / "elsewhere");
    fs::create_directories(dest);
    // The entry lib/evil.py is harmless by its own path; only this link, present before the
    // install, would carry the write out of dest.
    fs::create_directory_symlink(outside / "elsewhere", dest / "lib");
    auto tgz = archive("fw.tar.gz", qelt_test::make_tar_gz({ArchiveEntry::file("lib/evil.py", "x")}));
    EXPECT_FALSE(install_tree(tgz, dest));
    EXPECT_FALSE(fs::exists(outside / "elsewhere" / "evil.py"));
}

TEST_F(ArchiveTest, BrokenArchivesFailWithTheirKind) {
    // The data compresses well, but half of the compressed stream still ends before the gzip
    // stream is complete, which is what the cut case needs.
    const auto tgz = qelt_test::make_tar_gz({ArchiveEntry::file("big", std::string(300000, 'x'))});
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        ErrorKind kind;
        const char* prefix;
    } cases[] = {
        {"uncompressed tar", "plain.tar.gz", qelt_test::make_tar({ArchiveEntry::file("a", "b")}), ErrorKind::Io, "io: "},
        {"cut gzip stream", "cut.tar.gz", tgz.substr(0, tgz.size() / 2), ErrorKind::Io, "io: "},
        {"not an archive", "junk.tgz", "definitely not gzip", ErrorKind::Io, "io: "},
        {"not a zip", "junk.zip", "definitely not a zip", ErrorKind::Message, "zip open: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = archive(c.name, c.bytes);
        // The two installers have the same signature, so one loop can drive both through pointers
        // and expect the same kind and prefix.
        for (auto* install : {&install_flat, &install_tree}) {
            auto result = (*install)(path, dest);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), c.kind);
            EXPECT_TRUE(result.error().text().starts_with(c.prefix)) << result.error().text();
        }
    }
    auto missing = install_flat(tmp.path() / "missing.zip", dest);
    ASSERT_FALSE(missing);
    // A file that cannot be opened is Io even under a .zip name, unlike a readable file that is
    // not a zip, which is Message.
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST_F(ArchiveTest, EmptyZipInstallsNothing) {
    auto zip = archive("empty.zip", qelt_test::make_zip({}));
    auto flat = install_flat(zip, dest);
    ASSERT_TRUE(flat) << flat.error().text();
    auto tree = install_tree(zip, dest);
    ASSERT_TRUE(tree) << tree.error().text();
    // Passes only if dest exists, so even an archive without entries makes the directory.
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ArchiveTest, LargeTarStreamsThroughTheDecoderIntact) {
    std::string big(5 << 20, '\0');
    // Fills 5 MiB with a varied pattern, so that a lost, repeated or shifted block changes the
    // comparison. For i = 1 the product 2654435761 shifted right by 13 is 324027, whose low byte
    // is 187.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto tgz = archive("big.tar.gz", qelt_test::make_tar_gz({ArchiveEntry::file("a/big.bin", big),
                                                             ArchiveEntry::file("a/small", "s")}));
    ASSERT_TRUE(install_tree(tgz, dest / "tree"));
    ASSERT_TRUE(install_flat(tgz, dest / "flat"));
    EXPECT_EQ(read_bytes(dest / "tree/a/big.bin"), big);
    EXPECT_EQ(read_bytes(dest / "flat/big.bin"), big);
    // Reading this entry correctly depends on the reader having consumed exactly the big one
    // before it.
    EXPECT_EQ(read_bytes(dest / "flat/small"), "s");
}

}  // namespace
