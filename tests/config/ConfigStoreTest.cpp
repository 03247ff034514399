/*
 * Checks the configuration record that is kept as "droplet" in the preferences file, and the
 * customer ID file beside it. Fields are written through ConfigStore by logical position and
 * scattered over a 2048-byte record, whose digest is stored next to it as CSHash. The tests read
 * back through a second ConfigStore or through a separate Python tool, so an error common to
 * writing and reading still shows. A change reaches the file with Commit, and programs that share
 * the file must load, change and commit inside one ConfigStoreTransaction.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <boost/shared_array.hpp>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ConfigTestFixture.h"
#include "config/ConfigStore.h"
#include "support/ChildProcesses.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/obfuscation_us/Obfuscation.h"

namespace veyra::config {
namespace {

using test::ConfigTestBase;

// The path comes from the source directory given at build time, so it does not depend on where the
// tests are started.
const std::string kTool = std::string(VEYRA_SOURCE_DIR) + "/tests/config/config_store_tool.py";

class ConfigStoreTest : public ConfigTestBase {
protected:
    // The store as an independent reader sees it: logical bytes, digest, marker.
    struct Seen {
        // Indexed by logical position, the same numbers that ReadByte and WriteByte take, and not
        // by offset in the record.
        std::vector<int> logical;
        // Stays empty when the file has no digest.
        std::string hash;
        bool wip = false;
        // Path of a copy of the record exactly as stored, for digest tools to run on.
        std::string rawFile;
        std::string keys;
    };
    // The tool unpacks the file by itself, writes the raw record to droplet.bin and prints the
    // rest as JSON. The checks in here are EXPECT because a fatal assertion is not allowed in a
    // function that returns a value.
    Seen ReadIndependently() {
        Seen seen;
        seen.rawFile = m_root / "droplet.bin";
        const auto result =
            veyra::test::RunCommand("python3 " + veyra::test::ShellQuote(kTool) + " read " +
                                    veyra::test::ShellQuote(m_plist) + " " + veyra::test::ShellQuote(seen.rawFile));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        const auto json = boost::json::parse(result.output).as_object();
        EXPECT_EQ(json.at("size").as_int64(), 2048);
        for (const auto& v : json.at("logical").as_array()) seen.logical.push_back(static_cast<int>(v.as_int64()));
        if (json.at("CSHash").is_string()) seen.hash = std::string(json.at("CSHash").as_string());
        seen.wip = json.at("dwip").as_bool();
        for (const auto& k : json.at("keys").as_array()) seen.keys += std::string(k.as_string()) + ",";
        return seen;
    }
    std::string Sha256Sum(const std::string& path) {
        const auto result = veyra::test::RunCommand("sha256sum " + veyra::test::ShellQuote(path));
        // The output is the digest followed by the file name. SHA-256 has 256 bits, which makes 64
        // hex digits.
        return result.output.substr(0, 64);
    }
    // Takes an offset in the raw record, not a logical position. It writes through Preferences and
    // not through ConfigStore::Commit, so CSHash keeps the old digest. Inverting all bits is sure
    // to change the byte, and a second call with the same offset restores it.
    void FlipRecordByte(int offset) {
        auto prefs = util::Preferences::Create(util::kVeyraAppKey);
        boost::shared_array<uint8_t> bytes;
        uint32_t length = 0;
        ASSERT_TRUE(prefs->GetPref(util::kVeyraAppKey, "droplet", bytes, length));
        bytes[offset] ^= 0xFF;
        ASSERT_TRUE(prefs->SetPref(util::kVeyraAppKey, "droplet", bytes, length));
        ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
    }
    // Replaces the preferences file with a record of the given version. The JSON maps logical
    // positions to byte values, for example {"23": 0}.
    void MakeFixture(int version, const std::string& fieldsJson) {
        const auto result = veyra::test::RunCommand("python3 " + veyra::test::ShellQuote(kTool) + " make " +
                                                    veyra::test::ShellQuote(m_plist) + " " + std::to_string(version) +
                                                    " " + veyra::test::ShellQuote(fieldsJson));
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
};

TEST_F(ConfigStoreTest, NewRecordHasADistinctCellForEveryLogicalByte) {
    ConfigStore store(true, 0);
    EXPECT_FALSE(store.GetStatus());
    // Checked before the loop below, which also overwrites position 0, where the version is kept.
    EXPECT_EQ(store.GetVersion(), 8);
    // Two logical bytes sharing a cell would overwrite each other.
    for (uint32_t p = 0; p < 256; ++p) ASSERT_TRUE(store.WriteByte(p, static_cast<uint8_t>(p ^ 0x5a)));
    // Reading starts only after all 256 writes, so a late write that hit an earlier cell is seen.
    // The XOR gives each position a value of its own, for example 0 holds 0x5a and 0x5a holds 0.
    for (uint32_t p = 0; p < 256; ++p) EXPECT_EQ(store.ReadByte(p), static_cast<uint8_t>(p ^ 0x5a)) << p;
    uint8_t bytes[4];
    // Valid positions are 0 to 255. Four bytes from 253 would need position 256 and are refused as
    // a whole, while four from 252 end exactly at 255.
    EXPECT_FALSE(store.WriteByte(256, 1));
    EXPECT_FALSE(store.ReadBytes(253, 4, bytes));
    EXPECT_TRUE(store.ReadBytes(252, 4, bytes));
}

TEST_F(ConfigStoreTest, CommittedRecordReadsBackInAnIndependentReader) {
    ConfigStore store(true, 0);
    store.SetCustomerID(0x12345678);
    // Sticky true is stored as 2 at position 5, and sticky disabled as 'i' at position 22, as
    // checked below.
    store.SetStickyFailOpen(true);
    store.SetTamperProtectionState(eTamperProtectionStickyDisabled);
    ASSERT_TRUE(store.SetEnrollmentToken("abc"));
    store.SetInstallationType(7);
    ASSERT_TRUE(store.Commit());

    const Seen seen = ReadIndependently();
    EXPECT_EQ(seen.logical[0], 8);
    // The customer ID takes positions 1 to 4 with the lowest byte first. This order is part of the
    // stored format and must not depend on the machine.
    EXPECT_EQ(seen.logical[1], 0x78);
    EXPECT_EQ(seen.logical[2], 0x56);
    EXPECT_EQ(seen.logical[3], 0x34);
    EXPECT_EQ(seen.logical[4], 0x12);
    EXPECT_EQ(seen.logical[5], 2);
    EXPECT_EQ(seen.logical[22], 'i');
    // The token is stored as its length followed by its characters, from position 29 on.
    EXPECT_EQ(seen.logical[28], 3);
    EXPECT_EQ(std::string({char(seen.logical[29]), char(seen.logical[30]), char(seen.logical[31])}), "abc");
    EXPECT_EQ(seen.logical[160], 7);
    EXPECT_FALSE(seen.wip);
    // The digest covers the raw record as stored, including the bytes that belong to no field. Two
    // separate tools compute it here.
    EXPECT_EQ(seen.hash, Sha256Sum(seen.rawFile));
    const auto dgst = veyra::test::RunCommand("openssl dgst -sha256 -r " + veyra::test::ShellQuote(seen.rawFile));
    EXPECT_EQ(dgst.output.substr(0, 64), seen.hash);

    // Starts as true, so Validate has to clear it for the check below to pass.
    bool interrupted = true;
    ConfigStore loaded(false, 0);
    ASSERT_FALSE(loaded.GetStatus());
    EXPECT_FALSE(loaded.IsUpgraded());
    // Validate returns an error code: false means that the digest matched.
    EXPECT_FALSE(loaded.Validate(interrupted));
    EXPECT_FALSE(interrupted);
    EXPECT_EQ(loaded.GetCustomerID(), 0x12345678u);
    EXPECT_TRUE(loaded.GetFailOpen());
    EXPECT_TRUE(loaded.IsFailOpenSticky());
    EXPECT_EQ(loaded.GetTamperProtectionText(), "sticky disabled");
    EXPECT_EQ(loaded.GetEnrollmentToken(), "abc");
}

TEST_F(ConfigStoreTest, FieldEncodings) {
    ConfigStore store(true, 0);
    // Only 'S' and 'i' of the bytes tried here turn protection off. Zero and the same letters in
    // the other case read as enabled, so a byte that is not understood leaves protection on.
    const struct {
        uint8_t byte;
        TamperProtectionState state;
        const char* text;
    } tamper[] = {{'S', eTamperProtectionDisabled, "disabled"},
                  {'i', eTamperProtectionStickyDisabled, "sticky disabled"},
                  {0, eTamperProtectionEnabled, "enabled"},
                  {'s', eTamperProtectionEnabled, "enabled"},
                  {'I', eTamperProtectionEnabled, "enabled"}};
    for (const auto& c : tamper) {
        store.WriteByte(22, c.byte);
        EXPECT_EQ(store.GetTamperProtectionState(), c.state) << int(c.byte);
        EXPECT_EQ(store.GetTamperProtectionText(), c.text) << int(c.byte);
    }
    // Repeated so that a written byte which varies would be caught if it now and then came out as
    // 'S' or 'i'.
    for (int i = 0; i < 50; ++i) {
        store.SetTamperProtectionState(eTamperProtectionEnabled);
        EXPECT_EQ(store.GetTamperProtectionState(), eTamperProtectionEnabled);
    }

    // Sticky booleans: value, sticky; and what an unforced / forced write of false leaves.
    const struct {
        uint8_t stored;
        bool value;
        bool sticky;
        bool keptWithoutForce;
    } sticky[] = {{0, false, false, false},
                  {1, false, true, true},
                  {2, true, true, true},
                  {3, true, false, false},
                  {255, true, false, false}};
    for (const auto& c : sticky) {
        store.WriteByte(5, c.stored);
        EXPECT_EQ(store.GetFailOpen(), c.value) << int(c.stored);
        EXPECT_EQ(store.IsFailOpenSticky(), c.sticky) << int(c.stored);
        const std::size_t before = Traced("Not changing sticky value");
        store.SetFailOpen(false, false);
        EXPECT_EQ(store.ReadByte(5), c.keptWithoutForce ? c.stored : 0) << int(c.stored);
        EXPECT_EQ(Traced("Not changing sticky value"), before + (c.keptWithoutForce ? 1 : 0));
        // The unforced write above may have changed the byte, so it is put back before the forced
        // write is tried.
        store.WriteByte(5, c.stored);
        store.SetFailOpen(false, true);
        EXPECT_EQ(store.ReadByte(5), 0);
        store.SetFailOpen(true, true);
        // Any value from 3 up is a plain true, so the check does not insist on one of them.
        EXPECT_GE(store.ReadByte(5), 3);
    }

    // Enrollment token: 32 bytes fit, 33 leave the stored one.
    const std::string token32(32, 'k');
    ASSERT_TRUE(store.SetEnrollmentToken(token32));
    EXPECT_EQ(store.GetEnrollmentToken(), token32);
    EXPECT_FALSE(store.SetEnrollmentToken(std::string(33, 'x')));
    EXPECT_EQ(store.GetEnrollmentToken(), token32);
    // The refused token must not be written to the trace.
    EXPECT_EQ(Traced("xxxxxxxx"), 0u);
    // Position 28 is the length. Zero means that there is no token, whatever characters are left
    // behind it.
    store.WriteByte(28, 0);
    EXPECT_EQ(store.GetEnrollmentToken(), "");
    EXPECT_EQ(Traced("enrollment token is 0 or greater then 32"), 1u);

    // Machine ID: the text when there is one, else the UUID of the 16 bytes.
    const uint8_t id[16] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb};
    store.WriteBytes(6, 16, id);
    // Position 61 is the length of the machine ID text that starts at 62. With zero there the 16
    // bytes from position 6 are formatted as a UUID.
    store.WriteByte(61, 0);
    EXPECT_EQ(store.GetMachineID(), "deadbeef-0001-0203-0405-060708090a0b");
    const uint8_t zero[16] = {};
    store.WriteBytes(6, 16, zero);
    EXPECT_EQ(store.GetMachineID(), "00000000-0000-0000-0000-000000000000");
    const std::string text = "MID-1234";
    // The 16 bytes are still zero at this point, so the result can only come from the text.
    store.WriteByte(61, static_cast<uint8_t>(text.size()));
    store.WriteBytes(62, static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
    EXPECT_EQ(store.GetMachineID(), text);

    store.SetCustomerID(0xA1B2C3D4);
    EXPECT_EQ(store.ReadByte(1), 0xD4);
    EXPECT_EQ(store.GetCustomerID(), 0xA1B2C3D4u);
}

TEST_F(ConfigStoreTest, AFailedLoadReadsAsADamagedStore) {
    // No store at all.
    ConfigStoreReader missing(true, 0);
    EXPECT_EQ(missing.GetStatus(), util::MakeErrorCode(util::eNotInitialized));
    // This is 0 and not kNoCustomerId, which is what a new store with defaults holds.
    EXPECT_EQ(missing.GetCustomerID(), 0u);
    EXPECT_FALSE(missing.GetFailOpen());
    EXPECT_FALSE(missing.GetBlockIPv6());
    EXPECT_EQ(missing.GetTamperProtectionState(), eTamperProtectionEnabled);
    EXPECT_EQ(missing.GetTamperProtectionText(), "unknown");
    EXPECT_EQ(missing.GetMachineID(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(missing.GetEnrollmentToken(), "");
    EXPECT_FALSE(ConfigStoreReader::ConfigStoreExists());

    // A record one byte short.
    auto prefs = util::Preferences::Create(util::kVeyraAppKey);
    boost::shared_array<uint8_t> bytes(new uint8_t[2047]());
    ASSERT_TRUE(prefs->SetPref(util::kVeyraAppKey, "droplet", bytes, 2047));
    ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
    ConfigStore shortStore(false, 0);
    EXPECT_EQ(shortStore.GetStatus(), util::MakeErrorCode(util::eNotInitialized));
    EXPECT_EQ(Traced("Incorrect array size from prefs: 2047"), 1u);
    // Only the presence of the entry counts here. A record of the wrong length exists although it
    // cannot be loaded.
    EXPECT_TRUE(ConfigStoreReader::ConfigStoreExists());
}

TEST_F(ConfigStoreTest, EveryOlderVersionIsUpgradedStepByStep) {
    // Fixture bytes: failOpen 1 (sticky false in the old meaning of "set"), QUIC 2, ignoreProxy 0,
    // blockIPv6 0, multi-user 7, token "old", machine text "m1", installation 9, intercept 5, L2 6.
    const std::string fields =
        R"({"5": 1, "26": 2, "25": 0, "27": 0, "23": 7, "28": 3, "29": 111, "30": 108, "31": 100,)"
        R"( "61": 2, "62": 109, "63": 49, "160": 9, "161": 5, "162": 6})";
    const std::string fixtures = m_root / "fixtures";
    std::filesystem::create_directories(fixtures);
    // One run of the tool writes the files for all versions, instead of one start of Python per
    // round.
    ASSERT_EQ(veyra::test::RunCommand("python3 " + veyra::test::ShellQuote(kTool) + " makeall " +
                                      veyra::test::ShellQuote(fixtures) + " " + veyra::test::ShellQuote(fields))
                  .exitCode,
              0);
    // Version 9 is newer than this code knows. It is brought to 8 and counts as upgraded, but no
    // upgrade step runs and no message is written.
    for (int version = 1; version <= 9; ++version) {
        SCOPED_TRACE(version);
        std::filesystem::copy_file(fixtures + "/v" + std::to_string(version) + ".plist", m_plist,
                                   std::filesystem::copy_options::overwrite_existing);
        const std::size_t before = Traced("Upgrading config store to version");
        ConfigStore store(false, 0);
        ASSERT_FALSE(store.GetStatus());
        EXPECT_EQ(store.GetVersion(), 8);
        EXPECT_EQ(store.IsUpgraded(), version != 8);
        // One message per step: a version 1 record gets seven, version 7 gets one, and 8 and 9 get
        // none.
        EXPECT_EQ(Traced("Upgrading config store to version"), before + (version < 8 ? 8 - version : 0));
        if (version < 8) {
            EXPECT_EQ(Traced("Upgrading config store to version 8 (loadedStoreVersion: " + std::to_string(version) +
                             ", upgradeSource: 0)"),
                      1u);
        }
        const bool step = version < 3;
        // A step sets up its field in records older than the step's version and leaves newer ones
        // alone. Byte 23 is cleared when coming from version 1, while the 7 survives from version
        // 2 on. The token (4), machine text (5), installation type (6), intercept mode (7) and
        // byte 162 (8) follow the same pattern.
        EXPECT_EQ(store.ReadByte(23), version < 2 ? 0 : 7);
        // Step 3: 1 and 2 become a non-sticky true, IPv6 blocking becomes true.
        EXPECT_EQ(store.GetFailOpen(), step);
        // The stored 1 has two meanings. Before version 3 it meant plain true and is converted;
        // from version 3 on it is already a sticky false and must be left as it is.
        EXPECT_EQ(store.IsFailOpenSticky(), !step);
        EXPECT_TRUE(store.GetAllowAllQUICTraffic());
        // The value is true in both cases. Only the stickiness shows whether the 2 was converted.
        EXPECT_EQ(store.IsAllowAllQUICTrafficSticky(), !step);
        EXPECT_FALSE(store.GetIgnoreProxySettings());
        EXPECT_EQ(store.GetBlockIPv6(), step);
        EXPECT_EQ(store.GetEnrollmentToken(), version < 4 ? "" : "old");
        EXPECT_EQ(store.ReadByte(61), version < 5 ? 0 : 2);
        EXPECT_EQ(store.GetInstallationType(), version < 6 ? 0 : 9);
        // The stored 5 reads as true: the getter reports a bool, not the byte.
        EXPECT_EQ(store.GetInterceptMode(), version >= 7);
        EXPECT_EQ(store.ReadByte(162), version < 8 ? 0 : 6);
    }
}

TEST_F(ConfigStoreTest, UpgradeSourceTwoTurnsOnMultipleUsers) {
    // The fixture has 0 at position 23, so the true below must come from the second constructor
    // argument, the upgrade source.
    MakeFixture(2, R"({"23": 0})");
    ConfigStore store(false, 2);
    ASSERT_FALSE(store.GetStatus());
    EXPECT_TRUE(store.GetMultipleConcurrentUsers());
}

TEST_F(ConfigStoreTest, AnUpgradeIsPersistedWithItsDigest) {
    MakeFixture(4, R"({"1": 5, "2": 0, "3": 0, "4": 0})");
    // The constructor upgrades the record in the object. This call also saves it, with a digest
    // made for the new bytes; with the old digest the next Validate would report tampering.
    ConfigStore::UpgradeConfigStoreIfNeeded(1);
    const Seen seen = ReadIndependently();
    EXPECT_EQ(seen.logical[0], 8);
    EXPECT_EQ(seen.logical[1], 5);
    EXPECT_EQ(seen.hash, Sha256Sum(seen.rawFile));
    std::filesystem::remove(m_plist);
    ConfigStore::UpgradeConfigStoreIfNeeded(1);
    // With the file removed there is nothing to upgrade, and the call says so in the trace.
    EXPECT_EQ(Traced("Can't upgrade CS - CS does not exist"), 1u);
}

TEST_F(ConfigStoreTest, ATamperedRecordIsDetected) {
    ConfigStore store(true, 0);
    store.SetCustomerID(42);
    ASSERT_TRUE(store.Commit());
    bool interrupted = false;
    {
        ConfigStore loaded(false, 0);
        EXPECT_FALSE(loaded.Validate(interrupted));
    }
    // One random byte outside every field, one byte of the position table: changed by hand in
    // the file, the digest left as it was.
    for (int offset : {2047, 100}) {
        SCOPED_TRACE(offset);
        FlipRecordByte(offset);
        ConfigStore loaded(false, 0);
        EXPECT_EQ(loaded.Validate(interrupted), util::MakeErrorCode(util::eInvalidHash));
        // Puts the byte back, so the next round tests its own offset alone.
        FlipRecordByte(offset);
    }
    EXPECT_EQ(Traced("cs hashes did NOT match"), 2u);
    // A missing digest gives the same error as a wrong one, so deleting the entry does not get a
    // changed record accepted. Only the trace tells the two apart.
    RemovePreference("CSHash");
    ConfigStore loaded(false, 0);
    EXPECT_EQ(loaded.Validate(interrupted), util::MakeErrorCode(util::eInvalidHash));
    EXPECT_EQ(Traced("cs hash not found"), 1u);
}

TEST_F(ConfigStoreTest, AnInterruptedCommitIsReported) {
    ConfigStore store(true, 0);
    ASSERT_TRUE(store.Commit());
    // Sets by hand the marker of an unfinished commit. The record and its digest still match, so
    // Validate returns no error and reports the interruption only through its argument. The next
    // complete commit removes the marker.
    SetPreference("dwip", "1");
    ConfigStore loaded(false, 0);
    bool interrupted = false;
    EXPECT_FALSE(loaded.Validate(interrupted));
    EXPECT_TRUE(interrupted);
    ASSERT_TRUE(loaded.Commit());
    EXPECT_FALSE(HasPreference("dwip"));
}

TEST_F(ConfigStoreTest, NewStoreWithDefaults) {
    // No record exists yet, so this call creates one and saves it with the defaults checked below.
    ConfigStore::CreateOrUpgradeStoreIfNeeded();
    ConfigStore store(false, 0);
    ASSERT_FALSE(store.GetStatus());
    EXPECT_EQ(store.GetCustomerID(), kNoCustomerId);
    EXPECT_TRUE(store.GetFailOpen());
    EXPECT_FALSE(store.IsFailOpenSticky());
    EXPECT_EQ(store.GetTamperProtectionState(), eTamperProtectionEnabled);
    EXPECT_FALSE(store.GetMultipleConcurrentUsers());
    EXPECT_FALSE(store.GetAllowUserDisable());
    EXPECT_FALSE(store.GetAllowAllQUICTraffic());
    EXPECT_FALSE(store.IsAllowAllQUICTrafficSticky());
    EXPECT_FALSE(store.GetIgnoreProxySettings());
    EXPECT_FALSE(store.IsIgnoreProxySettingsSticky());
    EXPECT_TRUE(store.GetBlockIPv6());
    EXPECT_EQ(store.GetEnrollmentToken(), "");
    EXPECT_EQ(store.GetInstallationType(), 0);
    EXPECT_FALSE(store.GetInterceptMode());
    // A UUID is 32 hex digits and 4 hyphens. The length alone would also accept the all-zero ID of
    // a failed load, hence the second check.
    EXPECT_EQ(store.GetMachineID().size(), 36u);
    EXPECT_NE(store.GetMachineID(), "00000000-0000-0000-0000-000000000000");
    std::string hash;
    ASSERT_TRUE(util::Preferences::Create(util::kVeyraAppKey)->GetPref(util::kVeyraAppKey, "IDHash", hash));
    // The machine hash is stored as decimal text, in the same form that CurrentMachineHash
    // returns.
    EXPECT_EQ(hash, std::to_string(util::GetMachineIdHash()));
    EXPECT_EQ(hash, ConfigStore::CurrentMachineHash());
}

TEST_F(ConfigStoreTest, AStoreFromAnotherMachineGetsANewMachineId) {
    ConfigStore::CreateOrUpgradeStoreIfNeeded();
    const std::string first = ConfigStore(false, 0).GetMachineID();
    // The stored hash still fits this machine, so the ID must not change.
    ConfigStore::CheckMachineHashAndUpdateIfNeeded();
    EXPECT_EQ(ConfigStore(false, 0).GetMachineID(), first);

    // A hash that does not fit makes the store look as if it had been copied from another machine.
    SetPreference("IDHash", "12345");
    ConfigStore::CheckMachineHashAndUpdateIfNeeded();
    EXPECT_EQ(Traced("Stored hash: 12345"), 1u);
    ConfigStore moved(false, 0);
    EXPECT_NE(moved.GetMachineID(), first);
    bool interrupted = false;
    // The new ID changes the record, so this also shows that it was saved through a commit that
    // renewed the digest.
    EXPECT_FALSE(moved.Validate(interrupted));
    std::string hash;
    ASSERT_TRUE(util::Preferences::Create(util::kVeyraAppKey)->GetPref(util::kVeyraAppKey, "IDHash", hash));
    EXPECT_EQ(hash, ConfigStore::CurrentMachineHash());

    ConfigStore generated(false, 0);
    // An empty argument leaves no usable machine ID: the bytes read as zero and the IDHash entry
    // is gone.
    generated.GenerateAndSetMachineID("");
    EXPECT_EQ(generated.GetMachineID(), "00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(HasPreference("IDHash"));
}

// ---- The customer-ID file ----

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes above 0x7f positive, so both table indexes stay within 0 to 15.
    // The byte 0xaf gives "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST_F(ConfigStoreTest, CustomerIdFileIsObfuscatedJsonReadableByOthers) {
    ASSERT_TRUE(ConfigStore::CreateCustomerIDFile("123456", "qa2", "alice"));
    const std::string path = ConfigStore::CustomerIDFilePath();
    EXPECT_EQ(path, m_dataDir + "/cid.lic");
    // The customer ID must not be visible as plain text in the file.
    EXPECT_EQ(veyra::test::ReadFile(path).find("123456"), std::string::npos);

    // Decrypt as the obfuscation is defined: AES-256-CBC, key = UUID text padded with '#', IV =
    // file name padded with '*', Base64.
    std::string key = std::string(test::kTestMachineUuid).substr(0, 32);
    // "cid.lic" has 7 characters, and 9 stars fill it up to the 16 bytes of an AES block.
    std::string iv = std::string("cid.lic") + std::string(9, '*');
    const auto result =
        veyra::test::RunCommand("openssl enc -d -aes-256-cbc -a -A -K " + Hex(key) + " -iv " + Hex(iv) + " -in " +
                                veyra::test::ShellQuote(path) +
                                " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(list(d.items()))'");
    // Listing the items also checks the order in which the members were written.
    EXPECT_EQ(result.output, "[('customerId', '123456'), ('tolkenv', 'qa2'), ('assignedUser', 'alice')]\n");

    // user starts with a value, so the read has to overwrite it with the empty text from the file.
    std::string id, env, user = "x";
    ASSERT_TRUE(ConfigStore::CreateCustomerIDFile("77", "", ""));
    ASSERT_TRUE(ConfigStore::GetCustomerIDFromFile(id, env, user));
    EXPECT_EQ(id, "77");
    EXPECT_EQ(env, "");
    EXPECT_EQ(user, "");
}

TEST_F(ConfigStoreTest, CustomerIdFileParseFailuresNameSizeNotContent) {
    const std::string path = m_dataDir + "/cid.lic";
    // Unknown members are ignored, and a missing or null member reads as empty. The text is
    // refused when it is no object, no JSON at all, or has a number where a string belongs. Each
    // refused case contains the word "secret", so one search of the trace covers them all.
    const struct {
        const char* text;
        bool ok;
        const char* id;
        const char* user;
    } cases[] = {
        {R"({"customerId":"9","tolkenv":"stage","assignedUser":"bob","extra":1})", true, "9", "bob"},
        {R"({"customerId":"9","assignedUser":null})", true, "9", ""},
        {R"({"tolkenv":"x"})", true, "", ""},
        {R"(["customerId","secret-in-array"])", false, "", ""},
        {R"({"customerId":12345,"note":"secret-number"})", false, "", ""},
        {R"({"customerId":"1","assignedUser":7, "n":"secret-user"})", false, "", ""},
        {"secret-not-json", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_FALSE(util::crypto::WriteObfuscatedTextToFile(path, c.text));
        std::string id, env, user;
        EXPECT_EQ(ConfigStore::GetCustomerIDFromFile(id, env, user), c.ok);
        if (c.ok) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(user, c.user);
        }
    }
    // One message for each of the four refused cases.
    EXPECT_EQ(Traced("JSON parsing failed for cid.lic"), 4u);
    EXPECT_EQ(Traced("secret"), 0u);
    std::filesystem::remove(path);
    std::string id, env, user;
    EXPECT_FALSE(ConfigStore::GetCustomerIDFromFile(id, env, user));
}

// ---- Two programs sharing the store ----

// Run only as a child process of the test below: commits in a loop, one field each.
TEST(ConfigStoreChild, CommitLoop) {
    const char* role = std::getenv("VEYRA_CS_CHILD");
    // In a normal run the variable is not set and the test skips itself.
    if (!role) GTEST_SKIP() << "runs as a child process only";
    // The parent must set this together with the role, as atoi does not accept a null pointer.
    const int rounds = std::atoi(std::getenv("VEYRA_CS_ROUNDS"));
    for (int i = 1; i <= rounds; ++i) {
        // Must come before the load, so that load, change and commit form one unit. Otherwise both
        // programs could load the same record, and the later commit would put back the old value
        // of the other one's field. It is destroyed after the store, at the end of each round.
        ConfigStoreTransaction transaction;
        ConfigStore store(false, 0);
        ASSERT_FALSE(store.GetStatus());
        // The two roles change different fields of the same record, which is what makes a lost
        // update visible.
        if (std::string(role) == "customer") {
            store.SetCustomerID(static_cast<uint32_t>(i));
        } else {
            ASSERT_TRUE(store.SetEnrollmentToken("tok-" + std::to_string(i)));
        }
        ASSERT_TRUE(store.Commit());
    }
}

// VEYRA_ROOT points the child at the directory of this test, so both children and the parent work
// on the same preferences file.
pid_t SpawnChild(const std::string& role, const std::string& root, int rounds) {
    return veyra::test::SpawnThisProgram("ConfigStoreChild.CommitLoop", {"VEYRA_CS_CHILD=" + role, "VEYRA_ROOT=" + root,
                                                                         "VEYRA_CS_ROUNDS=" + std::to_string(rounds)});
}

TEST_F(ConfigStoreTest, TwoProcessesCommittingLoseNothingAndNeverSeeHalfWrites) {
    // The store must exist before the children start, because they load it and do not create it.
    ConfigStore::CreateOrUpgradeStoreIfNeeded();
    constexpr int kRounds = 40;
    const pid_t a = SpawnChild("customer", m_root.Path().string(), kRounds);
    const pid_t b = SpawnChild("token", m_root.Path().string(), kRounds);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Meanwhile this process reads the store as the service does.
    int reads = 0;
    int tampered = 0;
    int running = 2;
    int statusA = -1, statusB = -1;
    while (running > 0) {
        // This side takes no transaction. Loading and validating must still get a record and a
        // digest that belong together.
        ConfigStore store(false, 0);
        bool interrupted = false;
        if (!store.GetStatus()) {
            ++reads;
            // A record seen with the digest of another commit would count here as tampered.
            if (store.Validate(interrupted) == util::MakeErrorCode(util::eInvalidHash)) ++tampered;
        }
        // With WNOHANG waitpid returns 0 while the child runs and leaves the status at -1. The
        // test for a negative status keeps a child that was already collected from being waited
        // for again.
        if (statusA < 0 && ::waitpid(a, &statusA, WNOHANG) == a) --running;
        if (statusB < 0 && ::waitpid(b, &statusB, WNOHANG) == b) --running;
    }
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0);
    EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0);
    // Without a single successful load the zero below would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(tampered, 0);
    ConfigStore final(false, 0);
    ASSERT_FALSE(final.GetStatus());
    // Both fields must hold their last round, 40. If one program had written back a stale record
    // after the other had finished, the other's field would show an earlier number.
    EXPECT_EQ(final.GetCustomerID(), static_cast<uint32_t>(kRounds));
    EXPECT_EQ(final.GetEnrollmentToken(), "tok-" + std::to_string(kRounds));
    bool interrupted = true;
    EXPECT_FALSE(final.Validate(interrupted));
    EXPECT_FALSE(interrupted);
}

}  // namespace
}  // namespace veyra::config
