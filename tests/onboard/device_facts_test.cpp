/*
 * Checks how onboarding settles the device name, the machine id hash and the fleet key. Names and
 * machine ids come from several sources in a fixed order, and the tests blank or remove sources to
 * see the next one take over. A fleet key is either taken literally or read from the file it
 * names. The files live in temporary directories, and the environment variables are changed
 * through a guard object.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "crypto/sha256.hpp"
#include "onboard/device_facts.hpp"
#include "support/env_guard.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace crypto = qelt_core::crypto;
namespace onboard = qelt_core::onboard;
namespace fs = std::filesystem;

using qelt_test::read_file;
using qelt_test::write_file;

// Blanks matter only when there is nothing else in the proposal. The word unknown is compared
// exactly, without trimming or folding case, so " unknown " and "Unknown" are kept as real names.
TEST(ChooseDeviceName, KeepsTheProposalUnlessAbsentBlankOrUnknown) {
    EXPECT_EQ(onboard::choose_device_name("lab-7", "fallback"), "lab-7");
    EXPECT_EQ(onboard::choose_device_name(std::nullopt, "fallback"), "fallback");
    EXPECT_EQ(onboard::choose_device_name("", "fallback"), "fallback");
    EXPECT_EQ(onboard::choose_device_name(" \t ", "fallback"), "fallback");
    EXPECT_EQ(onboard::choose_device_name("unknown", "fallback"), "fallback");
    EXPECT_EQ(onboard::choose_device_name(" unknown ", "fallback"), " unknown ");
    EXPECT_EQ(onboard::choose_device_name("Unknown", "fallback"), "Unknown");
}

// With both parts present the lengths do not matter. Alone, a part of three characters stands as
// it is: "joe" and "abc". A shorter host gets a suffix, "ab" becoming "ab-qelt", while a shorter
// user such as "jo" is dropped for "qelt-device".
TEST(DefaultDeviceName, FallsBackByTheLengthsOfUserAndHost) {
    EXPECT_EQ(onboard::default_device_name_from("jo", "h"), "jo@h");
    EXPECT_EQ(onboard::default_device_name_from("jo", ""), "qelt-device");
    EXPECT_EQ(onboard::default_device_name_from("joe", ""), "joe");
    EXPECT_EQ(onboard::default_device_name_from(std::nullopt, "h"), "h-qelt");
    EXPECT_EQ(onboard::default_device_name_from(std::nullopt, "ab"), "ab-qelt");
    EXPECT_EQ(onboard::default_device_name_from(std::nullopt, "abc"), "abc");
    EXPECT_EQ(onboard::default_device_name_from(std::nullopt, ""), "qelt-device");
}

TEST(DefaultDeviceName, CombinesTheUserWithTheHostName) {
    const std::string host = onboard::system_host_name();
    ASSERT_FALSE(host.empty());
    qelt_test::EnvGuard env;
    // USER and LOGNAME are cleared first, since the values of whoever runs the tests would
    // otherwise win. USERNAME stays "jo" to the end, so the later results show that both others go
    // before it.
    env.unset("USER").unset("LOGNAME").set("USERNAME", "jo");
    EXPECT_EQ(onboard::make_default_device_name(), "jo@" + host);
    env.set("LOGNAME", "logname-user");
    EXPECT_EQ(onboard::make_default_device_name(), "logname-user@" + host);
    env.set("USER", "").set("LOGNAME", "");  // empty counts as unset
    EXPECT_EQ(onboard::make_default_device_name(), "jo@" + host);
    env.set("USER", "alice");
    EXPECT_EQ(onboard::make_default_device_name(), "alice@" + host);
}

TEST(MachineIdHash, UsesTheFirstNonEmptySourceTrimmed) {
    qelt_test::TempDir dir;
    onboard::MachineIdSources sources{dir.path() / "etc-machine-id", dir.path() / "dbus-machine-id",
                                      dir.path() / "root/state/machine-id"};
    // The first source exists but holds only whitespace, which must count as having no id. The
    // second is used without its newline; once it is removed, the stored file is next.
    write_file(sources.system_file, " \n");
    write_file(sources.dbus_file, "0123456789abcdef\n");
    write_file(sources.stored_file, "stored");
    EXPECT_EQ(onboard::compute_machine_id_hash(sources), crypto::sha256_hex("0123456789abcdef"));
    // A published SHA-256 test value. Without it the other checks would only compare the hash
    // function with itself.
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    fs::remove(sources.dbus_file);
    EXPECT_EQ(onboard::compute_machine_id_hash(sources), crypto::sha256_hex("stored"));
}

TEST(MachineIdHash, MakesAndStoresAnIdWhenNoSourceHasOne) {
    qelt_test::TempDir dir;
    onboard::MachineIdSources sources{dir.path() / "missing-a", dir.path() / "missing-b",
                                      dir.path() / "root/state/machine-id"};
    const std::string first = onboard::compute_machine_id_hash(sources);
    const std::string stored = read_file(sources.stored_file);
    // Exactly 32 characters also means that no newline is stored. The test did not create
    // root/state, so the function has to make the directories itself.
    EXPECT_EQ(stored.size(), 32u);
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first, crypto::sha256_hex(stored));
    EXPECT_EQ(first.size(), 64u);
    // The second call must find the stored id; making a new one would give the device another
    // hash.
    EXPECT_EQ(onboard::compute_machine_id_hash(sources), first);
}

TEST(ResolveFleetKey, ReadsFileKeysTrimmedAndPassesOtherTextsUnchanged) {
    qelt_test::TempDir dir;
    const auto key_file = dir.path() / "fleet.key";
    write_file(key_file, "  fk-secret-123\n");
    const auto blank_file = dir.path() / "blank.key";
    write_file(blank_file, " \n\t");

    EXPECT_EQ(onboard::resolve_fleet_key("file:" + key_file.string()).value(), "fk-secret-123");
    // Without the "file:" prefix a text is taken as the key itself, with its blanks, and even when
    // empty. The word "file" without the colon is such a text too.
    EXPECT_EQ(onboard::resolve_fleet_key(" fk with spaces ").value(), " fk with spaces ");
    EXPECT_EQ(onboard::resolve_fleet_key("").value(), "");
    EXPECT_EQ(onboard::resolve_fleet_key("file").value(), "file");

    // A blank key file is an error, although an empty literal key passes.
    auto blank = onboard::resolve_fleet_key("file:" + blank_file.string());
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "onboarding: fleet key file " + blank_file.string() + " is empty");

    auto missing = onboard::resolve_fleet_key("file:" + (dir.path() / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "onboarding: could not read fleet key file " + (dir.path() / "nope").string() +
                                          ": No such file or directory (os error 2)");

    auto empty_path = onboard::resolve_fleet_key("file:");
    ASSERT_FALSE(empty_path);
    // The empty path is tried like any other, so the message has nothing between "file" and the
    // colon but a blank.
    EXPECT_EQ(empty_path.error().text(), "onboarding: could not read fleet key file : No such file or directory (os error 2)");

    // On Linux a directory can be opened for reading and fails only at the read, so errors of that
    // later step must be reported as well.
    auto directory = onboard::resolve_fleet_key("file:" + dir.path().string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text(), "onboarding: could not read fleet key file " + dir.path().string() +
                                            ": Is a directory (os error 21)");
}
