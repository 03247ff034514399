// The store record: position table, logical fields, their encodings and the version upgrades.
#include "config/ConfigStore.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdio>
#include <set>

#include "logging/TraceLog.h"
#include "util/crypto_us/Random.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::config {

namespace {

// Logical positions.
constexpr uint32_t kPosVersion = 0;
// These are logical positions, which Offset turns into places in the record. A longer field takes
// consecutive positions, here 1 to 4, so the next field starts at 5. Moving a position would make
// existing stores read differently and needs an upgrade step.
constexpr uint32_t kPosCustomerId = 1;  // 4 bytes, least significant first
constexpr uint32_t kPosFailOpen = 5;
constexpr uint32_t kPosMachineId = 6;  // 16 bytes
constexpr uint32_t kMachineIdSize = 16;
constexpr uint32_t kPosTamper = 22;
constexpr uint32_t kPosMultipleUsers = 23;
constexpr uint32_t kPosAllowUserDisable = 24;
constexpr uint32_t kPosIgnoreProxy = 25;
constexpr uint32_t kPosQuic = 26;
constexpr uint32_t kPosBlockIPv6 = 27;
// Each text field has its length in the byte before it: the token fills 29 to 60 behind this one,
// and the machine ID text fills 62 to 159 behind position 61.
constexpr uint32_t kPosTokenLength = 28;
constexpr uint32_t kPosToken = 29;  // 32 bytes
constexpr uint32_t kPosMachineIdTextLength = 61;
constexpr uint32_t kPosMachineIdText = 62;  // 98 bytes
constexpr uint32_t kPosInstallationType = 160;
constexpr uint32_t kPosInterceptMode = 161;
constexpr uint32_t kPosSkipL2 = 162;

// Only these two bytes mean disabled. Any other byte, even a random one, reads as enabled.
constexpr uint8_t kTamperDisabled = 'S';
constexpr uint8_t kTamperStickyDisabled = 'i';
// Sticky fields use the whole byte: 0 is false, 1 is a sticky false, 2 is a sticky true, and 3 to
// 255 are a true that may still be changed.
constexpr uint8_t kStickyFalse = 1;
constexpr uint8_t kStickyTrue = 2;

// Draws until the byte satisfies the predicate; a random source that keeps failing (it gives 0)
// ends with the fallback instead of spinning.
template <typename Predicate>
uint8_t DrawByte(Predicate accept, uint8_t fallback) {
    for (int attempt = 0; attempt < 1024; ++attempt) {
        const uint8_t value = util::crypto::RandomByte();
        if (accept(value)) return value;
    }
    // The fallback is not tested, so each caller must pass a value that its own predicate accepts.
    return fallback;
}

// The true value of plain flags, whose getters only test for nonzero.
uint8_t RandomNonZero() {
    return DrawByte([](uint8_t v) { return v != 0; }, 0x5a);
}
// The true value of sticky fields. It leaves out 1 and 2, which would read as sticky, and 0, which
// is false.
uint8_t RandomTrue() {
    return DrawByte([](uint8_t v) { return v >= 3; }, 0xa5);
}

}  // namespace

// ---- ConfigStoreReader ----

ConfigStoreReader::ConfigStoreReader(bool load, int upgradeSource) {
    // Leaves the record unread; ConfigStore takes this path when it is about to create a new one.
    if (!load) return;
    m_status = LoadConfigStore(*this, upgradeSource);
    // A set error code means failure, so the version is compared only after a successful load. A
    // record that still has another version then becomes an error, because its fields could not be
    // read reliably by this table.
    if (!m_status && GetVersion() != kCurrentVersion) {
        VEYRA_TRACE(logging::eLogError, "Configuration Store version mismatch.  Expected %d, got %d", kCurrentVersion,
                    GetVersion());
        m_status = util::MakeErrorCode(util::eObjectNotCreated);
    }
}

std::size_t ConfigStoreReader::Offset(uint32_t position) const {
    // The first 256 bytes of the record are the table, followed by seven blocks of 256 bytes. The
    // position modulo 7 picks the block and the table entry picks the byte in it: position 8 with
    // entry 40 lies at 256 * 2 + 40 = 552.
    return 256u * (1u + (position % 7u)) + m_record[position & 0xFFu];
}

void ConfigStoreReader::PutByte(uint32_t position, uint8_t value) {
    // A position out of range is dropped silently; WriteByte is the variant that reports it.
    if (position < kLogicalSize) m_record[Offset(position)] = value;
}

uint8_t ConfigStoreReader::ReadByte(uint32_t position) const {
    if (position >= kLogicalSize) return 0;
    return m_record[Offset(position)];
}

bool ConfigStoreReader::ReadBytes(uint32_t first, uint32_t count, uint8_t* destination) const {
    // Comparing with the remaining room avoids the sum first + count, which could wrap around for
    // a huge count. Nothing is copied when the range does not fit.
    if (!destination || first >= kLogicalSize || count > kLogicalSize - first) return false;
    for (uint32_t i = 0; i < count; ++i) destination[i] = ReadByte(first + i);
    return true;
}

void ConfigStoreReader::Randomize(uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) PutByte(first + i, util::crypto::RandomByte());
}

// The zero length is what marks the token as absent; the random bytes then replace its old
// characters.
void ConfigStoreReader::ClearEnrollmentToken() {
    PutByte(kPosTokenLength, 0);
    Randomize(kPosToken, kMaxEnrollmentTokenLength);
}

// With a zero length GetMachineID falls back to the 16 binary bytes.
void ConfigStoreReader::ClearMachineIdText() {
    PutByte(kPosMachineIdTextLength, 0);
    Randomize(kPosMachineIdText, kMaxMachineIdTextLength);
}

// Not gated by Loaded(), unlike the other getters, so it gives whatever the record holds.
uint8_t ConfigStoreReader::GetVersion() const { return ReadByte(kPosVersion); }

uint32_t ConfigStoreReader::GetCustomerID() const {
    if (!Loaded()) return 0;
    uint32_t value = 0;
    // Must mirror SetCustomerID: the bytes E8 03 00 00 give 0xE8 + (0x03 << 8) = 1000.
    for (uint32_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(ReadByte(kPosCustomerId + i)) << (8 * i);
    return value;
}

// Returns the value and reports through sticky whether it is locked. A store that is not loaded
// gives false for both.
bool ConfigStoreReader::GetSticky(uint32_t position, bool& sticky) const {
    if (!Loaded()) {
        sticky = false;
        return false;
    }
    const uint8_t value = ReadByte(position);
    sticky = value == kStickyFalse || value == kStickyTrue;
    // Covers the sticky true (2) and all values from 3 up; 0 and 1 are false.
    return value >= kStickyTrue;
}

bool ConfigStoreReader::GetFailOpen() const {
    bool sticky = false;
    return GetSticky(kPosFailOpen, sticky);
}
bool ConfigStoreReader::IsFailOpenSticky() const {
    bool sticky = false;
    GetSticky(kPosFailOpen, sticky);
    return sticky;
}
bool ConfigStoreReader::GetIgnoreProxySettings() const {
    bool sticky = false;
    return GetSticky(kPosIgnoreProxy, sticky);
}
bool ConfigStoreReader::IsIgnoreProxySettingsSticky() const {
    bool sticky = false;
    GetSticky(kPosIgnoreProxy, sticky);
    return sticky;
}
bool ConfigStoreReader::GetAllowAllQUICTraffic() const {
    bool sticky = false;
    return GetSticky(kPosQuic, sticky);
}
bool ConfigStoreReader::IsAllowAllQUICTrafficSticky() const {
    bool sticky = false;
    GetSticky(kPosQuic, sticky);
    return sticky;
}
bool ConfigStoreReader::GetBlockIPv6() const {
    bool sticky = false;
    return GetSticky(kPosBlockIPv6, sticky);
}
bool ConfigStoreReader::IsBlockIPv6Sticky() const {
    bool sticky = false;
    GetSticky(kPosBlockIPv6, sticky);
    return sticky;
}
// Plain flags have no sticky form, so 1 and 2 are simply true here.
bool ConfigStoreReader::GetAllowUserDisable() const { return Loaded() && ReadByte(kPosAllowUserDisable) != 0; }
bool ConfigStoreReader::GetMultipleConcurrentUsers() const { return Loaded() && ReadByte(kPosMultipleUsers) != 0; }
bool ConfigStoreReader::GetInterceptMode() const { return Loaded() && ReadByte(kPosInterceptMode) != 0; }
bool ConfigStoreReader::GetSkipL2FrameHooks() const { return Loaded() && ReadByte(kPosSkipL2) != 0; }

TamperProtectionState ConfigStoreReader::GetTamperProtectionState() const {
    // The state has no value for "not known", so a store that failed to load counts as protected.
    if (!Loaded()) return eTamperProtectionEnabled;
    switch (ReadByte(kPosTamper)) {
        case kTamperDisabled:
            return eTamperProtectionDisabled;
        case kTamperStickyDisabled:
            return eTamperProtectionStickyDisabled;
        default:
            return eTamperProtectionEnabled;
    }
}

std::string ConfigStoreReader::GetTamperProtectionText() const {
    // Has to be tested first, since GetTamperProtectionState would answer enabled for a store that
    // is not loaded.
    if (!Loaded()) return "unknown";
    switch (GetTamperProtectionState()) {
        case eTamperProtectionDisabled:
            return "disabled";
        case eTamperProtectionStickyDisabled:
            return "sticky disabled";
        default:
            return "enabled";
    }
}

std::string ConfigStoreReader::GetMachineID() const {
    const uint8_t length = Loaded() ? ReadByte(kPosMachineIdTextLength) : 0;
    if (length != 0) {
        // Cuts a damaged length to the field's size, so a length of 200 reads the 98 bytes there
        // are and never the next field.
        std::string text(std::min<uint32_t>(length, kMaxMachineIdTextLength), '\0');
        ReadBytes(kPosMachineIdText, static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t*>(text.data()));
        return text;
    }
    // Stays all zero when the store is not loaded, which gives a well-formed ID made of zeros.
    uint8_t bytes[kMachineIdSize] = {};
    if (Loaded()) ReadBytes(kPosMachineId, kMachineIdSize, bytes);
    // 32 hex digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

uint8_t ConfigStoreReader::GetInstallationType() const { return Loaded() ? ReadByte(kPosInstallationType) : 0; }

std::string ConfigStoreReader::GetEnrollmentToken() const {
    if (!Loaded()) return {};
    const uint8_t length = ReadByte(kPosTokenLength);
    // A length beyond the field is refused here, not cut, because a shortened token would be a
    // different token.
    if (length == 0 || length > kMaxEnrollmentTokenLength) {
        VEYRA_TRACE(logging::eLogError, "enrollment token is 0 or greater then %u",
                    static_cast<unsigned>(kMaxEnrollmentTokenLength));
        return {};
    }
    std::string token(length, '\0');
    ReadBytes(kPosToken, length, reinterpret_cast<uint8_t*>(token.data()));
    return token;
}

// Brings a record to the current version in memory; upgraded tells the caller whether anything was
// changed.
void ConfigStoreReader::UpgradeStoreIfNeeded(ConfigStoreReader& store, int upgradeSource, bool& upgraded) {
    const int version = store.GetVersion();
    upgraded = false;
    if (version == kCurrentVersion) return;
    // For a newer record only the version byte is rewritten; the other fields stay as they are.
    if (version > kCurrentVersion) {
        store.PutByte(kPosVersion, kCurrentVersion);
        upgraded = true;
        return;
    }
    for (int step = 2; step <= kCurrentVersion; ++step) {
        // The version loaded at the start is compared throughout, so a record of version 5 skips
        // steps 2 to 5 and runs the later ones in order. A new field needs a new step, because its
        // byte may hold anything in an older record.
        if (version >= step) continue;
        VEYRA_TRACE(logging::eLogInfo,
                    "Upgrading config store to version %d (loadedStoreVersion: %d, upgradeSource: %d)", step, version,
                    upgradeSource);
        switch (step) {
            case 2:
                store.PutByte(kPosMultipleUsers, 0);
                break;
            case 3:
                // From this version on, 1 and 2 mean sticky, and 1 even means false. Such values
                // are rewritten as an ordinary true so that they do not turn into locked settings.
                for (uint32_t position : {kPosFailOpen, kPosQuic, kPosIgnoreProxy}) {
                    const uint8_t value = store.ReadByte(position);
                    if (value == 1 || value == 2) store.PutByte(position, RandomTrue());
                }
                store.PutByte(kPosBlockIPv6, RandomTrue());
                // Comes after step 2, which sets the same field to false, so for a version 1
                // record from this source the true value wins.
                if (upgradeSource == 2) store.PutByte(kPosMultipleUsers, RandomNonZero());
                break;
            case 4:
                // Writes a zero length, since a leftover byte there would be taken for the length
                // of a token.
                store.ClearEnrollmentToken();
                break;
            case 5:
                store.ClearMachineIdText();
                break;
            case 6:
                store.PutByte(kPosInstallationType, 0);
                break;
            case 7:
                store.PutByte(kPosInterceptMode, 0);
                break;
            case 8:
                store.PutByte(kPosSkipL2, 0);
                break;
            default:
                break;
        }
    }
    // Written after all steps have run, so the version byte never claims a step that has not been
    // done.
    store.PutByte(kPosVersion, kCurrentVersion);
    upgraded = true;
}

// ---- ConfigStore ----

ConfigStore::ConfigStore(bool create, int upgradeSource) : ConfigStoreReader(!create, upgradeSource) {
    // With create false the base constructor has already loaded the record, and nothing is
    // generated.
    if (!create) return;
    // Fills the table and the blocks alike, so bytes that belong to no field look the same as
    // those that do.
    util::crypto::RandomBytes(m_record.data(), static_cast<int>(m_record.size()));
    std::set<uint8_t> used[7];
    for (uint32_t p = 0; p < kLogicalSize; ++p) {
        // Positions with the same remainder share a block, so only they need different table
        // entries. Were positions 1 and 8 both given entry 40, both would lie at 552 and overwrite
        // each other.
        std::set<uint8_t>& taken = used[p % 7];
        // Each class holds at most 37 positions, so a free value is always found; drawing from a
        // failing source falls back to the first free value.
        int attempts = 0;
        while (taken.count(m_record[p]) != 0) {
            if (++attempts > 1024) {
                uint8_t candidate = 0;
                while (taken.count(candidate) != 0) ++candidate;
                m_record[p] = candidate;
                break;
            }
            m_record[p] = util::crypto::RandomByte();
        }
        taken.insert(m_record[p]);
    }
    // Possible only now that the table is final, since Offset depends on it. The other fields
    // still hold random bytes, so the caller has to set each one it relies on.
    PutByte(kPosVersion, kCurrentVersion);
}

bool ConfigStore::WriteByte(uint32_t position, uint8_t value) {
    if (position >= kLogicalSize) return false;
    PutByte(position, value);
    return true;
}

bool ConfigStore::WriteBytes(uint32_t first, uint32_t count, const uint8_t* source) {
    // Same range test as ReadBytes; a range that does not fit writes nothing, so a field is never
    // half replaced.
    if (!source || first >= kLogicalSize || count > kLogicalSize - first) return false;
    for (uint32_t i = 0; i < count; ++i) PutByte(first + i, source[i]);
    return true;
}

void ConfigStore::SetCustomerID(uint32_t customerId) {
    // Least significant byte first: 1000 is 0x3E8 and is stored as E8 03 00 00.
    for (uint32_t i = 0; i < 4; ++i) PutByte(kPosCustomerId + i, static_cast<uint8_t>(customerId >> (8 * i)));
}

void ConfigStore::SetTamperProtectionState(TamperProtectionState state) {
    switch (state) {
        case eTamperProtectionDisabled:
            PutByte(kPosTamper, kTamperDisabled);
            break;
        case eTamperProtectionStickyDisabled:
            PutByte(kPosTamper, kTamperStickyDisabled);
            break;
        default:
            // Enabled is any byte but the two disabled codes, so a fresh random one is drawn each
            // time. The fallback 0x11 is neither of them.
            PutByte(kPosTamper,
                    DrawByte([](uint8_t v) { return v != kTamperDisabled && v != kTamperStickyDisabled; }, 0x11));
            break;
    }
}

// The setters of true flags draw a new random byte on each call, so two stores with equal settings
// differ in their bytes; compare them through the getters.
void ConfigStore::SetAllowUserDisable(bool value) { PutByte(kPosAllowUserDisable, value ? RandomNonZero() : 0); }
void ConfigStore::SetMultipleConcurrentUsers(bool value) { PutByte(kPosMultipleUsers, value ? RandomNonZero() : 0); }
void ConfigStore::SetInterceptMode(bool value) { PutByte(kPosInterceptMode, value ? RandomTrue() : 0); }
void ConfigStore::SetInstallationType(uint8_t value) { PutByte(kPosInstallationType, value); }
void ConfigStore::SetSkipL2FrameHooks(bool value) { PutByte(kPosSkipL2, value ? RandomNonZero() : 0); }

void ConfigStore::SetStickyBoolean(uint32_t position, bool value, bool force) {
    const uint8_t stored = ReadByte(position);
    // A sticky value is kept unless force is set. The value written is itself not sticky, so a
    // forced write also removes the lock. A new record holds random bytes, where a 1 or 2 may
    // occur by chance; only force makes the first write certain.
    if (force || (stored != kStickyFalse && stored != kStickyTrue)) {
        PutByte(position, value ? RandomTrue() : 0);
    } else {
        VEYRA_TRACE(logging::eLogInfo, "Not changing sticky value");
    }
}

void ConfigStore::SetFailOpen(bool value, bool force) { SetStickyBoolean(kPosFailOpen, value, force); }
void ConfigStore::SetIgnoreProxySettings(bool value, bool force) { SetStickyBoolean(kPosIgnoreProxy, value, force); }
void ConfigStore::SetAllowAllQUICTraffic(bool value, bool force) { SetStickyBoolean(kPosQuic, value, force); }
void ConfigStore::SetBlockIPv6(bool value, bool force) { SetStickyBoolean(kPosBlockIPv6, value, force); }
// The sticky setters write without looking at the stored byte, so they replace an earlier sticky
// value too. Later calls of the ordinary setter then leave it alone unless forced.
void ConfigStore::SetStickyFailOpen(bool value) { PutByte(kPosFailOpen, value ? kStickyTrue : kStickyFalse); }
void ConfigStore::SetStickyIgnoreProxySettings(bool value) {
    PutByte(kPosIgnoreProxy, value ? kStickyTrue : kStickyFalse);
}
void ConfigStore::SetStickyAllowAllQUICTraffic(bool value) { PutByte(kPosQuic, value ? kStickyTrue : kStickyFalse); }
void ConfigStore::SetStickyBlockIPv6(bool value) { PutByte(kPosBlockIPv6, value ? kStickyTrue : kStickyFalse); }

bool ConfigStore::SetEnrollmentToken(const std::string& token) {
    // Checked before anything is cleared, so a token that is too long leaves the stored one in
    // place.
    if (token.size() > kMaxEnrollmentTokenLength) {
        VEYRA_TRACE(logging::eLogError, "enrollment token is longer than %u bytes; not stored",
                    static_cast<unsigned>(kMaxEnrollmentTokenLength));
        return false;
    }
    // Clears first, so that a shorter token leaves no characters of the old one behind it; the
    // unused rest stays random. An empty token ends with length 0 and reads as none.
    ClearEnrollmentToken();
    PutByte(kPosTokenLength, static_cast<uint8_t>(token.size()));
    for (std::size_t i = 0; i < token.size(); ++i) PutByte(kPosToken + static_cast<uint32_t>(i), token[i]);
    return true;
}

void ConfigStore::GenerateAndSetMachineID(const std::string& machineHash) {
    std::array<uint8_t, kMachineIdSize> id{};
    // The hash only decides whether an ID is made; the ID itself is random, so the same hash gives
    // a different ID on each call. An empty hash stores 16 zero bytes.
    if (!machineHash.empty()) {
        VEYRA_TRACE(logging::eLogInfo, "Generating random machineID");
        boost::uuids::random_generator generator;  // seeded from the operating system's random source
        const boost::uuids::uuid uuid = generator();
        std::copy(uuid.begin(), uuid.end(), id.begin());
    } else {
        VEYRA_TRACE(logging::eLogInfo, "Setting empty machineID for empty hash");
    }
    // Sets the binary ID only. GetMachineID shows it when the text length at position 61 is zero.
    WriteBytes(kPosMachineId, kMachineIdSize, id.data());
    SetMachineHashPreference(machineHash);
}

}  // namespace veyra::config
