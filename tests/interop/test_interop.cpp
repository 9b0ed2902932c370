// The library against the openssl command: one row per file format and
// direction. "ToUs": openssl writes, we read; "ToOpenssl": we write, openssl
// reads and checks. Each row runs in its own temporary folder.
#include <gtest/gtest.h>

#include "InteropKit.h"

namespace interop {

// rows_symmetric.cpp
void aes256CbcToUs(const OpensslFolder&);
void aes256CbcToOpenssl(const OpensslFolder&);
void desEde3CbcToUs(const OpensslFolder&);
void desEde3CbcToOpenssl(const OpensslFolder&);
void desEdeCbcToUs(const OpensslFolder&);
void desEdeCbcToOpenssl(const OpensslFolder&);
void desCbcToUs(const OpensslFolder&);
void desCbcToOpenssl(const OpensslFolder&);
void storedPasswordToUs(const OpensslFolder&);
void base64TextToUs(const OpensslFolder&);
void base64TextToOpenssl(const OpensslFolder&);
void pemArmourToUs(const OpensslFolder&);
void pemArmourToOpenssl(const OpensslFolder&);
// rows_public_key.cpp
void rsaV15SignatureToUs(const OpensslFolder&);
void rsaV15SignatureToOpenssl(const OpensslFolder&);
void dsaSignatureToUs(const OpensslFolder&);
void dsaSignatureToOpenssl(const OpensslFolder&);
void rsaOaepToUs(const OpensslFolder&);
void rsaOaepToOpenssl(const OpensslFolder&);
void rsaV15EncryptionToUs(const OpensslFolder&);
void rsaV15EncryptionToOpenssl(const OpensslFolder&);
void dhSharedValueToUs(const OpensslFolder&);
void dhSharedValueToOpenssl(const OpensslFolder&);
// rows_asn1.cpp
void streamedBerToUs(const OpensslFolder&);
// rows_keys.cpp
void rsaPkcs1KeyToUs(const OpensslFolder&);
void rsaPkcs1KeyToOpenssl(const OpensslFolder&);
void privateKeyInfoToUs(const OpensslFolder&);
void privateKeyInfoToOpenssl(const OpensslFolder&);
void publicKeyInfoToUs(const OpensslFolder&);
void publicKeyInfoToOpenssl(const OpensslFolder&);
void spkacToUs(const OpensslFolder&);
void certRequestToUs(const OpensslFolder&);
void certRequestToOpenssl(const OpensslFolder&);
void certificateKeyToUs(const OpensslFolder&);
void certificateSignatureToOpenssl(const OpensslFolder&);
// rows_certificates.cpp
void certificateToUs(const OpensslFolder&);
void revocationListToUs(const OpensslFolder&);
// rows_pkcs.cpp
void pkcs7SignedToUs(const OpensslFolder&);
void pkcs7SignedToOpenssl(const OpensslFolder&);
void pkcs7CertificatesToUs(const OpensslFolder&);
void pkcs12ToUs(const OpensslFolder&);
// rows_chain.cpp
void chainToOpensslToUs(const OpensslFolder&);

namespace {

const Row kRows[] = {
    // openssl enc -K -iv, PKCS #7 padding
    {"Aes256CbcPadded_ToUs", aes256CbcToUs},
    {"Aes256CbcPadded_ToOpenssl", aes256CbcToOpenssl},
    {"DesEde3CbcPadded_ToUs", desEde3CbcToUs},
    {"DesEde3CbcPadded_ToOpenssl", desEde3CbcToOpenssl},
    // openssl enc -nopad: two-key triple DES and single DES
    {"DesEdeCbc_ToUs", desEdeCbcToUs},
    {"DesEdeCbc_ToOpenssl", desEdeCbcToOpenssl},
    {"DesCbc_ToUs", desCbcToUs},
    {"DesCbc_ToOpenssl", desCbcToOpenssl},
    // openssl enc -nopad, decrypted through the agent's password layer
    {"StoredPassword_ToUs", storedPasswordToUs},
    // openssl base64 -A
    {"Base64_ToUs", base64TextToUs},
    {"Base64_ToOpenssl", base64TextToOpenssl},
    // PEM: openssl x509 -inform PEM
    {"Armour_ToUs", pemArmourToUs},
    {"Armour_ToOpenssl", pemArmourToOpenssl},
    // openssl dgst -sign / -verify
    {"RsaV15Signature_ToUs", rsaV15SignatureToUs},
    {"RsaV15Signature_ToOpenssl", rsaV15SignatureToOpenssl},
    {"DsaSignature_ToUs", dsaSignatureToUs},
    {"DsaSignature_ToOpenssl", dsaSignatureToOpenssl},
    // openssl pkeyutl -encrypt / -decrypt
    {"RsaOaep_ToUs", rsaOaepToUs},
    {"RsaOaep_ToOpenssl", rsaOaepToOpenssl},
    {"RsaV15Encryption_ToUs", rsaV15EncryptionToUs},
    {"RsaV15Encryption_ToOpenssl", rsaV15EncryptionToOpenssl},
    // openssl pkeyutl -derive
    {"DhSharedValue_ToUs", dhSharedValueToUs},
    {"DhSharedValue_ToOpenssl", dhSharedValueToOpenssl},
    // openssl cms -sign -stream, read back by openssl asn1parse
    {"StreamedBer_ToUs", streamedBerToUs},
    // openssl rsa -traditional / pkcs8 -topk8 -nocrypt / pkey -pubout, DER
    {"RsaPkcs1Key_ToUs", rsaPkcs1KeyToUs},
    {"RsaPkcs1Key_ToOpenssl", rsaPkcs1KeyToOpenssl},
    {"PrivateKeyInfo_ToUs", privateKeyInfoToUs},
    {"PrivateKeyInfo_ToOpenssl", privateKeyInfoToOpenssl},
    {"PublicKeyInfo_ToUs", publicKeyInfoToUs},
    {"PublicKeyInfo_ToOpenssl", publicKeyInfoToOpenssl},
    // openssl spkac
    {"Spkac_ToUs", spkacToUs},
    // openssl req -new / req -verify, DER
    {"CertRequest_ToUs", certRequestToUs},
    {"CertRequest_ToOpenssl", certRequestToOpenssl},
    // openssl req -x509 / verify -CAfile
    {"CertificateKey_ToUs", certificateKeyToUs},
    {"CertificateSignature_ToOpenssl", certificateSignatureToOpenssl},
    // openssl x509 -req under RSA and DSA CAs; openssl ca -gencrl
    {"Certificate_ToUs", certificateToUs},
    {"RevocationList_ToUs", revocationListToUs},
    // openssl smime -sign / -verify, crl2pkcs7, pkcs12 -export
    {"Pkcs7Signed_ToUs", pkcs7SignedToUs},
    {"Pkcs7Signed_ToOpenssl", pkcs7SignedToOpenssl},
    {"Pkcs7Certificates_ToUs", pkcs7CertificatesToUs},
    {"Pkcs12_ToUs", pkcs12ToUs},
    // our key -> openssl req, x509 -req -signkey, pkcs12 -export -> us
    {"Chain_ToOpensslToUs", chainToOpensslToUs},
};

class Interop : public ::testing::TestWithParam<Row> {};

TEST_P(Interop, Row) {
    OpensslFolder folder;
    GetParam().run(folder);
}

INSTANTIATE_TEST_SUITE_P(Formats, Interop, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
