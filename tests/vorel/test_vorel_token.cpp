// The key store's membership rules: what adding and deleting do to the
// five member lists, the links between members, and the back-references
// that disposing clears (leaks show under the leak checker).
#include <gtest/gtest.h>

#include <string>

#include "KeyBuilder.h"
#include "PkcsMaterial.h"
#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_token.h"

namespace {

using vorel_test::Bytes;
using vorel_test::Handle;

// Certificates and keys made once: a CA, two certificates it issued and a
// revocation list, all as DER.
class TokenTest : public ::testing::Test {
protected:
    // Runs once, before the first test. The issued certificates are signed by "ca", so makeCa has
    // to come first, and the revocation list needs the ca.cnf kept in the same folder. The folder
    // is local to this function, so everything the tests use later is read into material here.
    static void SetUpTestSuite() {
        vorel_test::OpensslFolder folder;
        vorel_test::makeCa(folder, "ca");
        vorel_test::makeIssued(folder, "alice", "ca", "0A11CE");
        vorel_test::makeIssued(folder, "bob", "ca", "0B0B");
        vorel_test::mustRun(folder, {"ca", "-config", "@ca.cnf", "-gencrl", "-out", "@ca.crl"});
        auto der = [&](const char* command, const std::string& name) { return vorel_test::derOf(folder, command, name); };
        material = new Material{der("x509", "ca.pem"),
                                der("x509", "alice.pem"),
                                der("x509", "bob.pem"),
                                vorel_test::pkcs8Of(folder, "alice.key"),
                                vorel_test::pkcs8Of(folder, "bob.key"),
                                der("crl", "ca.crl")};
    }
    // Called once after the last test of the suite. Tests only read material, so sharing one copy
    // between them leaks no state from one test into the next.
    static void TearDownTestSuite() {
        delete material;
        material = nullptr;
    }

    struct Material {
        Bytes ca, alice, bob, aliceKey, bobKey, crl;
    };
    static Material* material;

    static void* context() { return vorel_test::sharedContext(); }

    // ASSERT_EQ returns from the function it stands in, which must therefore return void; that is
    // why these helpers hand the object back through out. A failure here is recorded, but the
    // calling test carries on.
    static void cert(void** out, const Bytes& der) { ASSERT_EQ(Vorel_cert(out, context(), der.data()), 0); }
    static void key(void** out, const Bytes& der) {
        ASSERT_EQ(Vorel_importKey(out, context(), 2, der.data(), static_cast<int32_t>(der.size())), 0);
    }
    // With no encoding given the store starts empty, and the tests then fill it member by member.
    static void store(void** out) { ASSERT_EQ(Vorel_p7(out, context(), nullptr, 0), 0); }

    // A signer information naming a certificate's issuer and serial number.
    static void signerFor(void** out, const void* certificate) {
        // The certificate only lends its issuer and serial number. No link to it is made here: the
        // signer's cert field is filled once both are members of the same store.
        const uint8_t* serial = nullptr;
        int32_t serialLength = Vorel_cert_serialNumber(certificate, &serial);
        ASSERT_EQ(Vorel_signerInfo_params(out, context(), nullptr, 0x23, Vorel_cert_issuerName(certificate), serial,
                                          serialLength, nullptr, nullptr),
                  0);
    }
};

// The declaration in the class reserves no storage, so the static member is defined here, null
// until SetUpTestSuite runs.
TokenTest::Material* TokenTest::material = nullptr;

// Reads the link directly from the body. The cast checks nothing, so the argument has to be a
// signer information object.
void* signerCert(const void* signer) { return static_cast<const vorel::SignerInfoBody*>(signer)->cert; }

TEST_F(TokenTest, ACertificateBelongsToOneStoreAndOneEncodingOnce) {
    Handle first, second, alice, again;
    store(first.out());
    store(second.out());
    cert(alice.out(), material->alice);
    cert(again.out(), material->alice);
    ASSERT_EQ(Vorel_token_addCert(first, alice), 1);
    EXPECT_EQ(Vorel_inToken(alice), first.obj);
    // The second store is empty, so it is alice's membership of the first that blocks this, not a
    // duplicate. The next call is the opposite case: again belongs to no store, but its encoding
    // equals alice's, and the error code differs.
    EXPECT_EQ(Vorel_token_addCert(second, alice), VOREL_ERR_MEMBERSHIP);
    EXPECT_EQ(Vorel_token_addCert(first, again), VOREL_ERR_STORE_13);
    EXPECT_EQ(Vorel_token_certs(first, nullptr, 0), 1);
    EXPECT_EQ(Vorel_token_certs(second, nullptr, 0), 0);
    // A refused addition must leave the object without a back-reference, or it would point to a
    // store that does not list it.
    EXPECT_EQ(Vorel_inToken(again), nullptr);
}

TEST_F(TokenTest, AKeyThenItsCertificateLeavesTheCertificateHoldingTheKey) {
    Handle token, alice, aliceKey;
    store(token.out());
    cert(alice.out(), material->alice);
    key(aliceKey.out(), material->aliceKey);
    void* entry = nullptr;
    // The result tells which case applied: 0 means a new key entry was made around the key, 1 that
    // a member certificate took the key.
    ASSERT_EQ(Vorel_token_addKey(&entry, token, aliceKey), 0);
    EXPECT_EQ(Vorel_getType(entry), VOREL_TYPE_KEY_ENTRY);
    EXPECT_EQ(Vorel_key_privateKey(entry), aliceKey.obj);
    EXPECT_EQ(Vorel_inToken(entry), token.obj);
    EXPECT_EQ(Vorel_token_keys(token, nullptr, 0), 1);
    // Adding the matching certificate dissolves the entry: the key list goes from 1 to 0 and the
    // key moves to the certificate. The test does not use entry after this.
    ASSERT_EQ(Vorel_token_addCert(token, alice), 1);
    EXPECT_EQ(Vorel_token_keys(token, nullptr, 0), 0);
    EXPECT_EQ(Vorel_cert_subjectPrivateKey(alice), aliceKey.obj);
}

TEST_F(TokenTest, ACertificateThenItsKeyReturnsTheCertificate) {
    Handle token, alice, aliceKey, equal;
    store(token.out());
    cert(alice.out(), material->alice);
    key(aliceKey.out(), material->aliceKey);
    key(equal.out(), material->aliceKey);
    ASSERT_EQ(Vorel_token_addCert(token, alice), 1);
    void* member = nullptr;
    // No entry is made this time, so member receives the certificate itself and the key list stays
    // empty.
    ASSERT_EQ(Vorel_token_addKey(&member, token, aliceKey), 1);
    EXPECT_EQ(member, alice.obj);
    EXPECT_EQ(Vorel_token_keys(token, nullptr, 0), 0);
    EXPECT_EQ(Vorel_cert_subjectPrivateKey(alice), aliceKey.obj);
    // The key is a separate object with the same content, and it is refused although the key list
    // is empty: keys held by member certificates count too. The output, which still held alice, is
    // cleared on failure.
    EXPECT_EQ(Vorel_token_addKey(&member, token, equal), VOREL_ERR_STORE_12);
    EXPECT_EQ(member, nullptr);
}

TEST_F(TokenTest, AnEqualKeyIsRefused) {
    Handle token, bobKey, equal;
    store(token.out());
    key(bobKey.out(), material->bobKey);
    key(equal.out(), material->bobKey);
    void* entry = nullptr;
    ASSERT_EQ(Vorel_token_addKey(&entry, token, bobKey), 0);
    void* second = nullptr;
    EXPECT_EQ(Vorel_token_addKey(&second, token, equal), VOREL_ERR_STORE_12);
    EXPECT_EQ(Vorel_token_keys(token, nullptr, 0), 1);
    // A store passed where a key is expected is reported by type, not as a duplicate.
    EXPECT_EQ(Vorel_token_addKey(&second, token, token), VOREL_ERR_WRONG_TYPE);
}

TEST_F(TokenTest, ARevocationListWithTheSameIssuerAndEncodingIsRefused) {
    Handle token, crl, copy;
    store(token.out());
    ASSERT_EQ(Vorel_crl(crl.out(), context(), material->crl.data()), 0);
    ASSERT_EQ(Vorel_crl(copy.out(), context(), material->crl.data()), 0);
    ASSERT_EQ(Vorel_token_addCrl(token, crl), 1);
    // Two refusals with two codes: the same object again is a membership error, while a second
    // object with equal content is a duplicate in the list.
    EXPECT_EQ(Vorel_token_addCrl(token, crl), VOREL_ERR_MEMBERSHIP);
    EXPECT_EQ(Vorel_token_addCrl(token, copy), VOREL_ERR_CRL_STORE);
    EXPECT_EQ(Vorel_token_crls(token, nullptr, 0), 1);
}

TEST_F(TokenTest, SignerInformationFindsItsCertificateWhicheverComesFirst) {
    Handle token, alice, bob, early, late;
    store(token.out());
    cert(alice.out(), material->alice);
    cert(bob.out(), material->bob);
    signerFor(early.out(), alice);
    signerFor(late.out(), bob);
    ASSERT_EQ(Vorel_token_addSignerInfo(token, early), 1);
    EXPECT_EQ(signerCert(early), nullptr);
    // The link is made from either side. Adding a certificate resolves signers already waiting in
    // the store, and adding a signer looks among the certificates already there, as late shows
    // below.
    ASSERT_EQ(Vorel_token_addCert(token, alice), 1);
    EXPECT_EQ(signerCert(early), alice.obj);
    ASSERT_EQ(Vorel_token_addCert(token, bob), 1);
    ASSERT_EQ(Vorel_token_addSignerInfo(token, late), 1);
    EXPECT_EQ(signerCert(late), bob.obj);
    EXPECT_EQ(Vorel_token_addSignerInfo(token, late), VOREL_ERR_MEMBERSHIP);
    EXPECT_EQ(Vorel_equals(early, late), 0);
    Handle twin;
    signerFor(twin.out(), alice);
    // Equality goes by content: twin is in no store and has no certificate linked, yet equals
    // early because both name alice.
    EXPECT_EQ(Vorel_equals(early, twin), 1);
}

TEST_F(TokenTest, ListsGrowPastTheirSlotsInOrder) {
    Handle token;
    store(token.out());
    const int32_t count = 70;
    for (int32_t i = 0; i < count; ++i) {
        void* blob = nullptr;
        // The first byte carries the index, so the read-back below can prove that order survived
        // each growth of the list.
        const uint8_t data[2] = {static_cast<uint8_t>(i), 0x5A};
        ASSERT_EQ(Vorel_token_addBlob(&blob, token, reinterpret_cast<const uint8_t*>("t"), 1, data, 2), 0);
    }
    void* blobs[count] = {};
    ASSERT_EQ(Vorel_token_blobs(token, blobs, count), count);
    // This pins the growth rule itself: 70 members end up in 96 slots. Changing how lists grow
    // breaks this line even if callers see no difference.
    EXPECT_EQ(vorel::tokenBody(token)->blobs.capacity, 96);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* data = nullptr;
        ASSERT_EQ(Vorel_blob_data(blobs[i], &data), 2);
        EXPECT_EQ(data[0], i);
    }
    void* few[3] = {};
    // The result is the full count of 70 even though only three slots are filled, so a caller can
    // detect a short array. A null array is accepted only with a count of 0.
    EXPECT_EQ(Vorel_token_blobs(token, few, 3), count);
    EXPECT_EQ(few[2], blobs[2]);
    EXPECT_EQ(Vorel_token_blobs(token, nullptr, 1), VOREL_ERR_BAD_ARGUMENT);
    void* held = blobs[0];
    // The output pointer must be null on entry. The disposal test makes the same call with a null
    // pointer and succeeds, so the held blob is what is refused here.
    EXPECT_EQ(Vorel_token_addBlob(&held, token, nullptr, 0, nullptr, 0), VOREL_ERR_BAD_ARGUMENT);
}

TEST_F(TokenTest, DeleteUnlinksSignerInformationAndRefusesStrangers) {
    Handle token, other, alice, bob, signer;
    store(token.out());
    store(other.out());
    cert(alice.out(), material->alice);
    cert(bob.out(), material->bob);
    ASSERT_EQ(Vorel_token_addCert(token, alice), 1);
    ASSERT_EQ(Vorel_token_addCert(other, bob), 1);
    signerFor(signer.out(), alice);
    ASSERT_EQ(Vorel_token_addSignerInfo(token, signer), 1);
    ASSERT_EQ(signerCert(signer), alice.obj);

    void* stranger = bob.obj;
    EXPECT_EQ(Vorel_token_delete(token, &stranger), VOREL_ERR_MEMBERSHIP);
    // Deletion takes the address of a pointer and may clear it, as the blob below shows. Passing a
    // copy keeps alice.obj usable for the checks that follow.
    void* member = alice.obj;
    ASSERT_EQ(Vorel_token_delete(token, &member), 0);
    EXPECT_EQ(signerCert(signer), nullptr);
    EXPECT_EQ(Vorel_inToken(alice), nullptr);
    EXPECT_EQ(Vorel_token_certs(token, nullptr, 0), 0);
    member = alice.obj;
    EXPECT_EQ(Vorel_token_delete(token, &member), VOREL_ERR_MEMBERSHIP);

    void* blob = nullptr;
    ASSERT_EQ(Vorel_token_addBlob(&blob, token, nullptr, 0, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    ASSERT_EQ(Vorel_token_delete(token, &blob), 0);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(Vorel_token_blobs(token, nullptr, 0), 0);
    member = signer.obj;
    ASSERT_EQ(Vorel_token_delete(token, &member), 0);
    EXPECT_EQ(Vorel_token_signerInfos(token, nullptr, 0), 0);
}

TEST_F(TokenTest, DisposingTheStoreClearsEveryBackReference) {
    // These handles are declared outside the inner block so that they outlive the store and their
    // back-references can be examined afterwards.
    Handle alice, aliceKey, bobKey, crl, signer;
    void* entry = nullptr;
    void* blob = nullptr;
    {
        Handle token;
        store(token.out());
        cert(alice.out(), material->alice);
        key(aliceKey.out(), material->aliceKey);
        key(bobKey.out(), material->bobKey);
        ASSERT_EQ(Vorel_crl(crl.out(), context(), material->crl.data()), 0);
        signerFor(signer.out(), alice);
        ASSERT_EQ(Vorel_token_addCert(token, alice), 1);
        ASSERT_EQ(Vorel_token_addKey(&entry, token, aliceKey), 1);
        // The previous call left alice in entry, since her certificate took the key. This one
        // overwrites it with a real key entry for bobKey, which is the object linked below.
        ASSERT_EQ(Vorel_token_addKey(&entry, token, bobKey), 0);
        ASSERT_EQ(Vorel_token_addCrl(token, crl), 1);
        ASSERT_EQ(Vorel_token_addSignerInfo(token, signer), 1);
        ASSERT_EQ(Vorel_token_addBlob(&blob, token, nullptr, 0, nullptr, 0), 0);
        // The entry and the blob were created by the store and have no Handle of their own. The
        // extra reference keeps them alive past the store, and the two Vorel_dispose calls at the
        // end give it back.
        Vorel_link(entry);
        Vorel_link(blob);
        ASSERT_EQ(signerCert(signer), alice.obj);
    }
    EXPECT_EQ(Vorel_inToken(alice), nullptr);
    EXPECT_EQ(Vorel_inToken(entry), nullptr);
    EXPECT_EQ(Vorel_inToken(blob), nullptr);
    // Reads the first pointer of the body, where these two types keep their store. The check
    // depends on that layout.
    EXPECT_EQ(*static_cast<void**>(crl.obj), nullptr);
    EXPECT_EQ(*static_cast<void**>(signer.obj), nullptr);
    EXPECT_EQ(signerCert(signer), nullptr);
    EXPECT_EQ(Vorel_key_privateKey(entry), bobKey.obj);
    EXPECT_EQ(Vorel_dispose(&entry), 0);
    EXPECT_EQ(Vorel_dispose(&blob), 0);
}

TEST_F(TokenTest, KeyEntriesCompareByTheirKeys) {
    Handle first, second, aliceKey, equal;
    store(first.out());
    store(second.out());
    key(aliceKey.out(), material->aliceKey);
    key(equal.out(), material->aliceKey);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(Vorel_token_addKey(&a, first, aliceKey), 0);
    // Two stores are needed because a single one would refuse the equal key.
    ASSERT_EQ(Vorel_token_addKey(&b, second, equal), 0);
    EXPECT_EQ(Vorel_equals(a, b), 1);
    // An entry does not equal a bare key, even the very key it wraps.
    EXPECT_EQ(Vorel_equals(a, aliceKey), 0);
}

}  // namespace
