/*
 * Exercises the signer checks in two ways: on real certificates and detached CMS signatures made
 * with the openssl tool, and on scripted fakes that record the calls made to them. A typical test
 * writes a small script, signs it so that a .sig file lies beside it, then asks for the subject
 * names or compares them with an expected signer. The services are process-wide, so both fixtures
 * install them before a test, put null back after it, and drop the cached names of the running
 * executable on either side. In the tests with real signatures the recorded trace lines tell which
 * step refused a file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "fake/codesign/FakeCodeSigning.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "linux/codesign/CmsCodeSigning.h"
#include "linux/codesign/PemDirectoryStore.h"
#include "logging/TraceLog.h"
#include "support/TestSupport.h"
#include "util/codesign_us/CodeSigningChecks.h"

namespace veyra::util::crypto {
namespace {

using test::RunCommand;
using test::ShellQuote;
using test::TempDir;

// Certificates and keys made at test time with the openssl command-line tool.
class Pki {
public:
    explicit Pki(const TempDir& dir) : m_dir(dir.Path().string()) {}

    // A self-signed root.
    void MakeRoot(const std::string& name, const std::string& commonName) {
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj " +
            ShellQuote("/CN=" + commonName) + " -keyout " + Path(name + ".key") + " -out " + Path(name + ".pem"));
    }
    // A certificate issued by `issuer`, with the given extensions (a code-signing certificate by default).
    void MakeLeaf(const std::string& name, const std::string& commonName, const std::string& issuer,
                  const std::string& extensions = "extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n") {
        // The request holds only the subject name and the new key. The issuer's .pem and .key are
        // read in the second command, so an issuer must be made before its leaves.
        Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj " +
            ShellQuote("/CN=" + commonName) + " -keyout " + Path(name + ".key") + " -out " + Path(name + ".csr"));
        test::WriteFile(m_dir + "/" + name + ".ext", extensions);
        // The extensions come from the file written above and not from the request.
        // -CAcreateserial makes the issuer's serial number file if there is none yet.
        Run("openssl x509 -req -days 30 -in " + Path(name + ".csr") + " -CA " + Path(issuer + ".pem") + " -CAkey " +
            Path(issuer + ".key") + " -CAcreateserial -extfile " + Path(name + ".ext") + " -out " +
            Path(name + ".pem"));
    }
    // A detached signature "<file>.sig" by `signer`, carrying the issuer's certificate too.
    void Sign(const std::string& file, const std::string& signer, const std::string& issuer) {
        // Without -nodetach the content stays out of the output, so the .sig holds just the
        // signature and its certificates. -binary keeps openssl from translating line ends before
        // it hashes the file.
        Run("openssl cms -sign -binary -in " + ShellQuote(file) + " -signer " + Path(signer + ".pem") + " -inkey " +
            Path(signer + ".key") + " -certfile " + Path(issuer + ".pem") + " -outform DER -out " +
            ShellQuote(file + ".sig"));
    }
    // The same, carrying further certificates from a PEM bundle as well.
    void SignWithExtras(const std::string& file, const std::string& signer, const std::string& bundle) {
        // The bundle is a full path given by the caller, so it is quoted as it is and not looked
        // up under m_dir. All certificates in it go into the signature, whether or not they belong
        // to the signer's chain.
        Run("openssl cms -sign -binary -in " + ShellQuote(file) + " -signer " + Path(signer + ".pem") + " -inkey " +
            Path(signer + ".key") + " -certfile " + ShellQuote(bundle) + " -outform DER -out " +
            ShellQuote(file + ".sig"));
    }
    std::string Pem(const std::string& name) const { return m_dir + "/" + name + ".pem"; }

    // "AB CD ..." as `openssl x509 -fingerprint -sha1` gives it, with blanks between the bytes.
    std::string Sha1Text(const std::string& name) const {
        // The tool prints a label, '=', and the bytes with colons. Keeping what follows '=' and
        // turning colons to blanks makes "label=AB:CD" into "AB CD".
        auto out = RunCommand("openssl x509 -noout -fingerprint -sha1 -in " + Path(name + ".pem")).output;
        out = out.substr(out.find('=') + 1);
        // Cuts the final newline. If nothing else is left, npos + 1 wraps to 0 and the whole text
        // is erased.
        out.erase(out.find_last_not_of("\n") + 1);
        std::replace(out.begin(), out.end(), ':', ' ');
        return out;
    }

private:
    // Quoted for the shell, so it fits only command lines; Pem gives the bare path for file
    // functions.
    std::string Path(const std::string& file) const { return ShellQuote(m_dir + "/" + file); }
    static void Run(const std::string& command) {
        // Standard error is merged in, so that the message of a failed command shows in the
        // assertion text.
        const auto result = RunCommand(command + " 2>&1");
        // ASSERT_EQ returns from Run only. The calling helper and the test carry on, with the
        // failure already recorded.
        ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.output;
    }
    std::string m_dir;
};

// Runs the checks on real signatures. Each test gets three chains: one with an anchored root, one
// of another vendor whose root is anchored too, and one that repeats the names of the first under
// a root that is no anchor.
class CodeSigningTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink is set before tracing is switched on, so no line written by the test is lost.
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
        std::filesystem::create_directories(m_dir.Path() / "anchors");
        m_pki.MakeRoot("root", "Orvalle Test Root");
        m_pki.MakeLeaf("dev", "Orvalle Developer", "root");
        m_pki.MakeRoot("other-root", "Other Vendor Root");
        m_pki.MakeLeaf("other", "Other Vendor Developer", "other-root");
        // An attacker's chain that copies the trusted common names.
        m_pki.MakeRoot("fake-root", "Orvalle Test Root");
        m_pki.MakeLeaf("fake-dev", "Orvalle Developer", "fake-root");
        // Only these two roots become anchors. The chain under fake-root carries the same names as
        // the first, so nothing but the keys can tell them apart.
        std::filesystem::copy_file(m_pki.Pem("root"), m_dir.Path() / "anchors/root.pem");
        std::filesystem::copy_file(m_pki.Pem("other-root"), m_dir.Path() / "anchors/other-root.pem");
        // The store gets no directories, since just the thumbprint test looks certificates up and
        // it installs a store of its own.
        SetCodeSigningServices(std::make_shared<platform::CmsCodeSigning>(m_dir / "anchors"),
                               std::make_shared<platform::PemDirectoryStore>(std::map<std::string, std::string>{}));
        // Names cached by an earlier test would otherwise be compared in place of a fresh read of
        // the running executable.
        ResetCurrentPidCertCache();
    }
    void TearDown() override {
        SetCodeSigningServices(nullptr, nullptr);
        ResetCurrentPidCertCache();
        // The reverse of SetUp: tracing stops first, then the sink is dropped, both before m_log
        // is destroyed with the fixture.
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    // The name is part of the content, so files with different names differ in their bytes and a
    // signature made for one does not fit another.
    std::string MakeExecutable(const std::string& name) {
        const std::string path = m_dir / name;
        test::WriteFile(path, "#!/bin/sh\necho " + name + "\n");
        return path;
    }
    bool Logged(const std::string& text) const { return !m_log.LinesContaining(text).empty(); }

    platform::RecordingSystemLog m_log;
    TempDir m_dir;
    // Built from m_dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    Pki m_pki{m_dir};
};

TEST_F(CodeSigningTest, SignedByTrustedChainGivesItsNames) {
    const auto path = MakeExecutable("tool");
    m_pki.Sign(path, "dev", "root");
    CertNameSet names;
    // An error_code converts to true on failure, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(GetCertSubjects_dsk(path, names));
    EXPECT_EQ(names, (CertNameSet{"Orvalle Developer", "Orvalle Test Root"}));
    EXPECT_TRUE(Logged("Found \"Orvalle Developer\" for " + path));
    EXPECT_TRUE(VerifySignerName_dsk(path, "Orvalle Developer"));
    // The file is validly signed and the names differ only in the case of two letters, so the
    // refusal shows that names are compared exactly.
    EXPECT_FALSE(VerifySignerName_dsk(path, "orvalle developer"));
    EXPECT_TRUE(Logged(path + " is not signed by orvalle developer"));
}

TEST_F(CodeSigningTest, UntrustworthyFilesAreRefused) {
    const auto unsignedFile = MakeExecutable("unsigned");
    const auto changed = MakeExecutable("changed");
    m_pki.Sign(changed, "dev", "root");
    // Written after signing: the signature is well formed and its chain is anchored, but the
    // content it was made for is gone.
    test::WriteFile(changed, "#!/bin/sh\necho tampered\n");
    const auto copiedNames = MakeExecutable("copied");
    m_pki.Sign(copiedNames, "fake-dev", "fake-root");
    const auto garbage = MakeExecutable("garbage");
    test::WriteFile(garbage + ".sig", "not a signature");

    CertNameSet names;
    const auto code = GetCertSubjects_dsk(unsignedFile, names);
    // Equality of error codes takes in the category as well as the number, so the same value in
    // another category would fail here.
    EXPECT_EQ(code, boost::system::error_code(22, boost::system::system_category()));
    EXPECT_TRUE(Logged("Executable is not signed"));

    for (const auto& path : {unsignedFile, changed, copiedNames, garbage}) {
        // A new set for each file shows that a refusal hands out no names, not even those the
        // signature carries.
        CertNameSet found;
        EXPECT_TRUE(GetCertSubjects_dsk(path, found).failed()) << path;
        EXPECT_TRUE(found.empty()) << path;
        EXPECT_FALSE(VerifySignerName_dsk(path, "Orvalle Developer")) << path;
    }
    EXPECT_TRUE(Logged("GetCertSubjects_dsk failed to get cert subjects"));
    // The copied names get as far as the validity check, because the signature does fit its file;
    // what fails is the chain, whose root is no anchor.
    EXPECT_TRUE(Logged("SecStaticCodeCheckValidity failed for " + copiedNames));
    // A missing executable fails earlier than an unsigned one, when the code object is made, as
    // the next log line shows.
    EXPECT_TRUE(GetCertSubjects_dsk(m_dir / "missing", names).failed());
    EXPECT_TRUE(Logged("SecStaticCodeCreateWithPath failed"));
}

TEST_F(CodeSigningTest, BundledCertificatesLendNoName) {
    // Validly signed by another trusted vendor, carrying a copy of the agent developer's certificate.
    const auto path = MakeExecutable("borrowed");
    const std::string bundle = m_dir / "bundle.pem";
    // The bundle holds the root that the signer's chain needs and the dev certificate, which is no
    // part of that chain.
    test::WriteFile(bundle, test::ReadFile(m_pki.Pem("other-root")) + test::ReadFile(m_pki.Pem("dev")));
    m_pki.SignWithExtras(path, "other", bundle);
    CertNameSet names;
    ASSERT_FALSE(GetCertSubjects_dsk(path, names));
    // Names are taken from the signer's chain and not from all that the signature carries.
    // Otherwise a vendor could gain another's name by adding that one's public certificate.
    EXPECT_EQ(names, (CertNameSet{"Other Vendor Developer", "Other Vendor Root"}));
    EXPECT_FALSE(VerifySignerName_dsk(path, "Orvalle Developer"));
}

TEST_F(CodeSigningTest, SameSignerAsTheRunningAgent) {
    // The running agent is here the test program itself, so its signature is a real file written
    // beside the test binary.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    m_pki.Sign(self, "dev", "root");
    // Deletes the signature when the scope ends, also when a failed ASSERT returns early. Left
    // behind, it would make the test program look signed in later runs.
    struct RemoveSignature {
        std::string path;
        ~RemoveSignature() { std::filesystem::remove(path); }
    } cleanup{self + ".sig"};

    const auto same = MakeExecutable("same");
    m_pki.Sign(same, "dev", "root");
    const auto other = MakeExecutable("other");
    m_pki.Sign(other, "other", "other-root");
    EXPECT_TRUE(VerifySignerWithSvcCert_dsk(self));
    EXPECT_TRUE(VerifySignerWithSvcCert_dsk(same));
    // This file is validly signed under an anchored root too, so only the difference in names can
    // cause the refusal.
    EXPECT_FALSE(VerifySignerWithSvcCert_dsk(other));
    CertNameSet own;
    // True means success here, unlike GetCertSubjects_dsk, which returns an error code.
    ASSERT_TRUE(GetCurrentPidCertSubjects_dsk(own));
    EXPECT_EQ(own, (CertNameSet{"Orvalle Developer", "Orvalle Test Root"}));
}

TEST_F(CodeSigningTest, ThumbprintsMatchTheOpensslFingerprint) {
    std::filesystem::create_directories(m_dir.Path() / "system");
    std::filesystem::copy_file(m_pki.Pem("dev"), m_dir.Path() / "system/dev.pem");
    // Takes the place of the fixture's store. One entry points to a missing directory, one to the
    // folder with dev.pem, and the SystemRootCertificates keychain has no entry, so the lookups
    // below meet a failing query, a hit and a failing open.
    SetCodeSigningServices(std::make_shared<platform::CmsCodeSigning>(m_dir / "anchors"),
                           std::make_shared<platform::PemDirectoryStore>(std::map<std::string, std::string>{
                               {"", m_dir / "no-such-dir"},
                               {"/Library/Keychains/System.keychain", m_dir / "system"},
                           }));
    const std::string present = m_pki.Sha1Text("dev");
    // Found although the query of one store fails: the failure is logged and the search goes on to
    // the next.
    EXPECT_TRUE(CheckCertExists_dsk(present)) << present;
    EXPECT_TRUE(Logged("Unable to query keychain: , error = "));
    // No store holds this certificate, so the search also gets to the last keychain, which cannot
    // be opened. That is logged, and the answer is a plain false.
    EXPECT_FALSE(CheckCertExists_dsk(m_pki.Sha1Text("other")));
    EXPECT_TRUE(Logged("Unable to open keychain: /System/Library/Keychains/SystemRootCertificates.keychain"));

    std::string with0x;
    std::istringstream tokens(present);
    std::vector<uint8_t> bytes;
    for (std::string t; tokens >> t;) {
        // Builds the same thumbprint in another spelling: "AB CD" becomes "0xAB", a tab, "0xCD",
        // and a tab at the end.
        with0x += "0x" + t + "\t";
        // Base 16 turns the token "AB" into the byte 171, for the overload that takes raw bytes.
        bytes.push_back(static_cast<uint8_t>(std::stoi(t, nullptr, 16)));
    }
    EXPECT_TRUE(CheckCertExists_dsk(with0x));
    EXPECT_TRUE(CheckCertExists_dsk(bytes));
    // Cutting at the last blank drops one byte. A SHA-1 thumbprint has 20, and a shorter one must
    // not match as a prefix.
    EXPECT_FALSE(CheckCertExists_dsk(present.substr(0, present.rfind(' '))));  // 19 bytes
    // A token that is not hex spoils the whole text; it is not skipped to get at the valid
    // thumbprint behind it.
    EXPECT_FALSE(CheckCertExists_dsk("zz " + present));
    // Read as hex, 100000000 is 2^32, too large for a byte and even for 32 bits; the text is
    // refused.
    EXPECT_FALSE(CheckCertExists_dsk("100000000 " + present));
}

TEST_F(CodeSigningTest, SignerCertificatesMustBeMeantForCodeSigning) {
    struct Case {
        const char* name;
        const char* extensions;
    };
    // Each row breaks one demand: an extended key usage for something else, none at all, and the
    // right one beside a key usage without digitalSignature. A missing extended key usage is thus
    // refused like a wrong one.
    const Case cases[] = {
        {"server", "extendedKeyUsage=serverAuth\n"},
        {"no-eku", "basicConstraints=CA:FALSE\n"},
        {"ku-only-cert-sign", "extendedKeyUsage=codeSigning\nkeyUsage=keyCertSign\n"},
    };
    for (const auto& c : cases) {
        // Name and issuer are those of the accepted developer, so the extensions alone decide the
        // outcome.
        m_pki.MakeLeaf(c.name, "Orvalle Developer", "root", c.extensions);
        const auto path = MakeExecutable(std::string("tool-") + c.name);
        m_pki.Sign(path, c.name, "root");
        CertNameSet names;
        EXPECT_EQ(GetCertSubjects_dsk(path, names),
                  boost::system::error_code(EBADMSG, boost::system::system_category()))
            << c.name;
        EXPECT_TRUE(names.empty()) << c.name;
        EXPECT_FALSE(VerifySignerName_dsk(path, "Orvalle Developer")) << c.name;
        EXPECT_TRUE(
            Logged("SecStaticCodeCheckValidity failed for " + path + ": signer certificate not for code signing"))
            << c.name;
    }
    // The same chain with a code-signing leaf is accepted.
    const auto path = MakeExecutable("tool");
    m_pki.Sign(path, "dev", "root");
    EXPECT_TRUE(VerifySignerName_dsk(path, "Orvalle Developer"));
}

TEST_F(CodeSigningTest, HostileSignatureFilesAreRefusedWithoutBlocking) {
    const auto good = MakeExecutable("good");
    m_pki.Sign(good, "dev", "root");
    const auto fifo = MakeExecutable("fifo");
    // A plain open of a FIFO for reading waits until someone writes, so a careless reader would
    // hang here.
    ASSERT_EQ(::mkfifo((fifo + ".sig").c_str(), 0600), 0);
    const auto zero = MakeExecutable("zero");
    // Read through the link, /dev/zero never reaches an end of file.
    std::filesystem::create_symlink("/dev/zero", zero + ".sig");
    const auto linked = MakeExecutable("linked");  // a link to a valid signature is not followed either
    std::filesystem::create_symlink(good + ".sig", linked + ".sig");
    const auto directory = MakeExecutable("directory");
    std::filesystem::create_directory(directory + ".sig");
    const auto huge = MakeExecutable("huge");
    test::WriteFile(huge + ".sig", std::string(platform::CmsCodeSigning::kMaxSignatureSize + 1, 'x'));
    const auto limit = MakeExecutable("limit");
    // Exactly the limit is still read and fails later as content, while one more byte fails for
    // its size: the bound is inclusive.
    test::WriteFile(limit + ".sig", std::string(platform::CmsCodeSigning::kMaxSignatureSize, 'x'));

    // The code tells which check stopped the file: EINVAL for something other than a regular file,
    // ELOOP for a symbolic link, EFBIG for one over the limit, EBADMSG for content that cannot be
    // parsed.
    const std::pair<std::string, boost::system::error_code> cases[] = {
        {fifo, boost::system::error_code(EINVAL, boost::system::system_category())},
        {zero, boost::system::error_code(ELOOP, boost::system::system_category())},
        {linked, boost::system::error_code(ELOOP, boost::system::system_category())},
        {directory, boost::system::error_code(EINVAL, boost::system::system_category())},
        {huge, boost::system::error_code(EFBIG, boost::system::system_category())},
        {limit, boost::system::error_code(EBADMSG, boost::system::system_category())},  // read whole, then parsed
    };
    for (const auto& [path, expected] : cases) {
        // Cleared for each case, so that the line looked for below comes from this file and not
        // from an earlier one.
        m_log.Clear();
        // Runs on a thread of its own, so that a blocked read becomes a failure after 20 seconds
        // and not a hung test. The path is copied by name because a plain capture of a structured
        // binding is not allowed before C++20.
        auto check = std::async(std::launch::async, [path = path] {
            CertNameSet names;
            return GetCertSubjects_dsk(path, names);
        });
        if (check.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << path << " blocks";
            // Release a reader blocked on the FIFO, so the test ends.
            const int writer = ::open((fifo + ".sig").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(check.get(), expected) << path;
        EXPECT_TRUE(Logged("SecCodeCopySigningInformation failed")) << path;
    }
    EXPECT_TRUE(VerifySignerName_dsk(good, "Orvalle Developer"));
}

TEST_F(CodeSigningTest, OneReadOfTheSignatureServesNamesAndValidity) {
    platform::CmsCodeSigning signing(m_dir / "anchors");
    const auto path = MakeExecutable("tool");
    m_pki.Sign(path, "dev", "root");
    std::unique_ptr<platform::StaticCode> code;
    // The signature is read here and kept in the object. Were names and validity taken from
    // separate reads, a file swapped in between could join one signer's names to another signer's
    // valid signature.
    ASSERT_FALSE(signing.CreateStaticCode(path, code));
    ASSERT_TRUE(code);
    // The signature is replaced by another trusted vendor's after the object was made.
    m_pki.Sign(path, "other", "other-root");
    platform::SigningInformation info;
    ASSERT_FALSE(signing.CopySigningInformation(*code, info));
    std::string failedCheck;
    EXPECT_FALSE(signing.CheckValidity(*code, failedCheck)) << failedCheck;
    std::vector<std::string> names;
    for (const auto& certificate : info.certificates) {
        std::string name;
        ASSERT_FALSE(signing.CopyCommonName(certificate, name));
        names.push_back(name);
    }
    // Compared as a vector, so the order counts as well: the leaf first, the root last.
    EXPECT_EQ(names, (std::vector<std::string>{"Orvalle Developer", "Orvalle Test Root"}));
    // Removed after the object was made: still judged as read.
    std::filesystem::remove(path + ".sig");
    EXPECT_FALSE(signing.CheckValidity(*code, failedCheck)) << failedCheck;
}

TEST_F(CodeSigningTest, AnObjectOfAnotherServiceIsRefused) {
    platform::FakeCodeSigning fake;
    fake.SetExecutable("/a", {true, true, true, {"Leaf"}});
    std::unique_ptr<platform::StaticCode> code;
    ASSERT_FALSE(fake.CreateStaticCode("/a", code));
    platform::CmsCodeSigning signing(m_dir / "anchors");
    platform::SigningInformation info;
    std::string failedCheck;
    // The object came from the fake and is not of this service's own kind, so both calls must
    // report an error and not read it as if it were.
    EXPECT_TRUE(signing.CopySigningInformation(*code, info).failed());
    EXPECT_TRUE(signing.CheckValidity(*code, failedCheck).failed());
}

// The decision logic over the recording fakes.
class CodeSigningFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetCurrentPidCertCache();
        // The tests keep their own hold on both fakes, so they can script them and read the
        // recorded calls after the services are in use.
        SetCodeSigningServices(m_signing, m_store);
        m_self = std::filesystem::read_symlink("/proc/self/exe").string();
    }
    void TearDown() override {
        SetCodeSigningServices(nullptr, nullptr);
        ResetCurrentPidCertCache();
    }
    std::shared_ptr<platform::FakeCodeSigning> m_signing = std::make_shared<platform::FakeCodeSigning>();
    std::shared_ptr<platform::FakeCertificateStore> m_store = std::make_shared<platform::FakeCertificateStore>();
    // Path of the test binary, under which the fake must know the signing data of the running
    // agent.
    std::string m_self;
};

TEST_F(CodeSigningFakeTest, OwnNamesAreReadOnceAndCompareAsSets) {
    // The agent and /a have the same two names in opposite order and match. /b lacks "Root", and a
    // partial match is not enough.
    m_signing->SetExecutable(m_self, {true, true, true, {"Leaf", "Root"}});
    m_signing->SetExecutable("/a", {true, true, true, {"Root", "Leaf"}});
    m_signing->SetExecutable("/b", {true, true, true, {"Leaf"}});
    EXPECT_TRUE(VerifySignerWithSvcCert_dsk("/a"));
    EXPECT_FALSE(VerifySignerWithSvcCert_dsk("/b"));
    // Two comparisons were made above, yet the running executable was opened and read once: the
    // second used the cached names.
    const auto calls = m_signing->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "signing information " + m_self), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "static code " + m_self), 1);
}

TEST_F(CodeSigningFakeTest, KeychainsAreSearchedInOrderAndFailuresSkipped) {
    // Only the last keychain is known to the fake, so the steps before it fail.
    m_store->AddStore("/System/Library/Keychains/SystemRootCertificates.keychain");
    EXPECT_FALSE(CheckCertExists_dsk(std::vector<uint8_t>(20, 0xAB)));
    // The full list fixes the order. The System keychain has an open but no query, as its open
    // failed, and the search still went on.
    EXPECT_EQ(m_store->Calls(), (std::vector<std::string>{
                                    "query <default>",
                                    "open /Library/Keychains/System.keychain",
                                    "open /System/Library/Keychains/SystemRootCertificates.keychain",
                                    "query /System/Library/Keychains/SystemRootCertificates.keychain",
                                }));
}

}  // namespace
}  // namespace veyra::util::crypto
