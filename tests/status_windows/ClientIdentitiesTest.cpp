/*
 * Checks the listing and unlocking of client certificates against real stores, built once for the
 * suite with openssl, certutil and pk12util: a directory of PKCS#12 files and an NSS database. The
 * listing must leave out entries that cannot serve a client; unlocking takes a listed entry and a
 * password and must give a certificate with its private key. The tests only read the shared
 * stores, so they can run in any order.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "status_windows/ClientIdentities.h"
#include "support/TestSupport.h"

namespace veyra::status {
namespace {

using test::RunProgram;

// A CA, user identities made at test time (EC keys) in PKCS#12 files of a directory and in an NSS
// database with a password: Alice (file, no password), Carol (file with a password), a certificate
// file without its key and a file that is no PKCS#12 at all; Dave (database, client use), Erin
// (database, server use only) and the CA (database, no key).
class ClientIdentitiesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new test::TempDir();
        auto& d = *s_dir;
        // Returns nothing, as ASSERT_EQ requires of the function around it. The program name goes
        // in at index 0, so args[1] in the message is the openssl subcommand.
        auto openssl = [](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            ASSERT_EQ(RunProgram(args), 0) << args[1];
        };
        // Self-signed and valid for two days; -nodes leaves the key unencrypted, so the signing
        // below needs no password.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                 "-subj", "/CN=Test CA", "-keyout", d / "ca.key", "-out", d / "ca.pem"});
        // The usage ends up in each certificate's extendedKeyUsage, the property that sets Erin
        // apart from the three client identities.
        for (const auto& [name, subject, usage] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"alice", "/CN=Alice Client", "clientAuth"},
                 {"carol", "/CN=Carol Protected", "clientAuth"},
                 {"dave", "/CN=Dave Nss", "clientAuth"},
                 {"erin", "/CN=Erin Server Only", "serverAuth"}}) {
            openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", subject,
                     "-keyout", d / (name + ".key"), "-out", d / (name + ".csr")});
            // The usage is added at signing through -extfile, so this file must exist before the
            // x509 call.
            d.Write(name + ".ext", "extendedKeyUsage=" + usage + "\n");
            openssl({"x509", "-req", "-in", d / (name + ".csr"), "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
                     "-CAcreateserial", "-days", "2", "-extfile", d / (name + ".ext"), "-out", d / (name + ".pem")});
        }
        std::filesystem::create_directory(d / "files");
        // No encryption and no MAC: the file opens without a password, so the listing can read the
        // subject and use it as the label.
        openssl({"pkcs12", "-export", "-in", d / "alice.pem", "-inkey", d / "alice.key", "-keypbe", "NONE", "-certpbe",
                 "NONE", "-nomac", "-passout", "pass:", "-out", d / "files/alice.p12"});
        // Encrypted, so the subject stays unreadable until unlocking and the listing has to fall
        // back on the file name.
        openssl({"pkcs12", "-export", "-in", d / "carol.pem", "-inkey", d / "carol.key", "-passout", "pass:p12pass",
                 "-out", d / "files/carol-protected.pfx"});
        // Readable without a password like Alice's file, so the absent key is the only ground for
        // leaving it out.
        openssl({"pkcs12", "-export", "-in", d / "alice.pem", "-nokeys", "-certpbe", "NONE", "-nomac", "-passout",
                 "pass:", "-out", d / "files/no-key.p12"});
        d.Write("files/broken.p12", "not a certificate");
        // Tests the choice by file extension, whereas broken.p12 above has the right extension and
        // the wrong content.
        d.Write("files/notes.txt", "not looked at");

        std::filesystem::create_directory(d / "nssdb");
        // The "sql:" prefix selects the SQLite form of an NSS database.
        s_database = "sql:" + (d / "nssdb");
        const std::string passwordFile = d.Write("nss-password", "nsspass\n");
        ASSERT_EQ(RunProgram({"certutil", "-N", "-d", s_database, "-f", passwordFile}), 0);
        for (const std::string name : {"dave", "erin"}) {
            // PKCS#12 is just the way into the database here: "x" protects this transfer file,
            // -name sets the nickname, and the database's own password comes from passwordFile.
            openssl({"pkcs12", "-export", "-in", d / (name + ".pem"), "-inkey", d / (name + ".key"), "-passout",
                     "pass:x", "-name", name, "-out", d / (name + ".p12")});
            ASSERT_EQ(
                RunProgram({"pk12util", "-i", d / (name + ".p12"), "-d", s_database, "-W", "x", "-k", passwordFile}),
                0);
        }
        // Imports the CA certificate without its key, giving the database an entry that must not
        // be offered.
        ASSERT_EQ(RunProgram({"certutil", "-A", "-n", "test-ca", "-t", "C,,", "-i", d / "ca.pem", "-d", s_database,
                              "-f", passwordFile}),
                  0);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    static std::string Subject(const std::shared_ptr<GTlsCertificate>& certificate) {
        // GLib returns an allocated string or null; the caller frees it, and null becomes an empty
        // text.
        gchar* subject = g_tls_certificate_get_subject_name(certificate.get());
        std::string text = subject ? subject : "";
        g_free(subject);
        return text;
    }
    static bool HasKey(const std::shared_ptr<GTlsCertificate>& certificate) {
        GByteArray* key = nullptr;
        // g_object_get hands out a reference of its own, released below. Afterwards the pointer is
        // only compared with null, its bytes are not touched.
        g_object_get(certificate.get(), "private-key", &key, nullptr);
        if (key) g_byte_array_unref(key);
        return key != nullptr;
    }
    // Returns a reference into `list`, which must outlive its use. A missing label records a
    // failure and gives an empty identity, static so that the reference stays valid, and the
    // calling test goes on.
    const ClientIdentity& Find(const std::vector<ClientIdentity>& list, const std::string& label) {
        for (const auto& identity : list)
            if (identity.label == label) return identity;
        ADD_FAILURE() << "no identity " << label;
        static const ClientIdentity none;
        return none;
    }

    // A plain pointer ties the directory's life to suite setup and teardown rather than to program
    // start and exit.
    static test::TempDir* s_dir;
    static std::string s_database;
};

test::TempDir* ClientIdentitiesTest::s_dir = nullptr;
std::string ClientIdentitiesTest::s_database;

TEST_F(ClientIdentitiesTest, OnlyUsableIdentitiesAreListedFilesFirst) {
    const auto list = ListClientIdentities(*s_dir / "files", s_database);
    std::vector<std::string> labels;
    for (const auto& identity : list) labels.push_back(identity.label + (identity.needsPassword ? " [password]" : ""));
    // Exact list and order. Missing from it are no-key.p12, broken.p12, notes.txt, Erin for her
    // server-only usage and the CA for its lack of a key. Dave needs a password because the
    // database has one.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"CN=Alice Client", "carol-protected.pfx (password protected) [password]",
                                        "CN=Dave Nss [password]"}));
    // A directory and a database that do not exist give an empty list, not an error.
    EXPECT_EQ(ListClientIdentities(*s_dir / "missing", "sql:" + (*s_dir / "missing")).size(), 0u);
}

TEST_F(ClientIdentitiesTest, PasswordsUnlockFilesAndTheDatabaseAndWrongOnesAreToldApart) {
    const auto list = ListClientIdentities(*s_dir / "files", s_database);
    struct Case {
        std::string label, password;
        bool usable, wrongPassword;
        std::string subject;
    };
    // The wrong password comes before the right one for both Carol and Dave, so a failed attempt
    // must not spoil the next. Carol's label is her file name, but the unlocked certificate shows
    // her real subject.
    const std::vector<Case> cases = {
        {"CN=Alice Client", "", true, false, "CN=Alice Client"},
        {"carol-protected.pfx (password protected)", "wrong", false, true, ""},
        {"carol-protected.pfx (password protected)", "p12pass", true, false, "CN=Carol Protected"},
        {"CN=Dave Nss", "wrong", false, true, ""},
        {"CN=Dave Nss", "nsspass", true, false, "CN=Dave Nss"},
    };
    for (const auto& c : cases) {
        const UnlockResult result = UnlockClientIdentity(Find(list, c.label), c.password);
        EXPECT_EQ(result.certificate != nullptr, c.usable) << c.label << " " << c.password << ": " << result.error;
        EXPECT_EQ(result.wrongPassword, c.wrongPassword) << c.label << " " << c.password;
        if (result.certificate) {
            EXPECT_EQ(Subject(result.certificate), c.subject);
            // A certificate without its key could not prove the client's identity, so a non-null
            // result alone is not enough.
            EXPECT_TRUE(HasKey(result.certificate)) << c.label;
        } else {
            EXPECT_FALSE(result.error.empty());
        }
    }
}

TEST_F(ClientIdentitiesTest, ACertificateGoneFromTheDatabaseFailsCleanly) {
    // Built by hand to stand for an entry whose certificate has since been removed. The database
    // password is right, so the failure must come from looking up the nickname.
    ClientIdentity gone;
    gone.source = ClientIdentity::Source::eNssDatabase;
    gone.location = s_database;
    gone.nickname = "nobody";
    const UnlockResult result = UnlockClientIdentity(gone, "nsspass");
    EXPECT_FALSE(result.certificate);
    EXPECT_EQ(result.error, "The certificate is no longer in the database.");
}

}  // namespace
}  // namespace veyra::status
