// Our Signature Version 4 against the worked examples of the S3 API
// reference (their inputs and published signatures), and the rules those
// examples do not show: header canonicalisation, session tokens and
// anonymous requests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "s3/s3_encoding.h"
#include "s3/sigv4.h"

namespace corvane::s3 {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

const S3Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                 ""};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const auto kExampleTime = sys_days{std::chrono::year{2013} / 5 / 24};

TEST(SigV4Test, PublishedExamplesSignAlike) {
  const std::string putBody = "Welcome to Amazon S3.";
  // The published hash of the example's body: our SHA-256 must give it too.
  ASSERT_EQ(sha256Hex(putBody),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  struct Case {
    const char* name;
    SigV4Message message;
    const char* signedHeaders;
    const char* signature;
  };
  const std::string host = "examplebucket.s3.amazonaws.com";
  const Case cases[] = {
      {"GET Object with a range",
       {"GET",
        "/test.txt",
        "",
        {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       {"PUT",
        "/" + uriEncode("test$file.text", true),
        "",
        {{"Host", host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", sha256Hex(putBody)}},
        sha256Hex(putBody)},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET",
        "/",
        canonicalQuery({{"lifecycle", ""}}),
        {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket (list objects)",
       {"GET",
        "/",
        canonicalQuery({{"prefix", "J"}, {"max-keys", "2"}}),
        {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigV4Message message = c.message;
    const std::string authorization = signV4(message, kExampleKeys, "us-east-1", "s3", kExampleTime);
    EXPECT_EQ(authorization,
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                          "aws4_request,SignedHeaders=") +
                  c.signedHeaders + ",Signature=" + c.signature);
    EXPECT_EQ(message.headers.back(), (std::pair<std::string, std::string>{"x-amz-date",
                                                                           "20130524T000000Z"}));
  }
}

TEST(SigV4Test, PublishedIntermediateStepsMatch) {
  SigV4Message message{"GET",
                       "/test.txt",
                       "",
                       {{"host", "examplebucket.s3.amazonaws.com"},
                        {"range", "bytes=0-9"},
                        {"x-amz-content-sha256", kEmptyHash},
                        {"x-amz-date", "20130524T000000Z"}},
                       kEmptyHash};
  std::string names;
  const std::string canonical = canonicalRequest(message, &names);
  EXPECT_EQ(names, "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(sha256Hex(canonical),
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(stringToSign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request", canonical),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(signingKey(kExampleKeys.secretAccessKey, "20130524", "us-east-1", "s3").size(), 32u);
}

TEST(SigV4Test, HeadersAreCanonicalisedBeforeSigning) {
  const SigV4Message message{"PUT",
                             "/b/k",
                             "uploadId=x&partNumber=1",
                             {{"X-Amz-Meta-A", "  two   words  "},
                              {"Host", "h"},
                              {"x-amz-meta-a", "second"},
                              {"Content-MD5", "abc=="},
                              {"x-amz-copy-source-range", "bytes=0-1"},
                              {"x-amz-copy-source", "/b/src"},
                              {"x-amz-copy-source-if-match", "\"e\""}},
                             "UNSIGNED-PAYLOAD"};
  std::string names;
  EXPECT_EQ(canonicalRequest(message, &names),
            "PUT\n/b/k\nuploadId=x&partNumber=1\n"
            "content-md5:abc==\n"
            "host:h\n"
            "x-amz-copy-source:/b/src\n"
            "x-amz-copy-source-if-match:\"e\"\n"
            "x-amz-copy-source-range:bytes=0-1\n"
            "x-amz-meta-a:two words,second\n"
            "\n"
            "content-md5;host;x-amz-copy-source;x-amz-copy-source-if-match;"
            "x-amz-copy-source-range;x-amz-meta-a\n"
            "UNSIGNED-PAYLOAD");
}

TEST(SigV4Test, SessionTokensAreSignedAndAnonymousRequestsAreNot) {
  const SigV4Message base{"GET", "/b/", "", {{"host", "h"}}, kEmptyHash};
  const auto now = kExampleTime + 13h + 4min + 5s;

  SigV4Message withToken = base;
  const std::string signedWithToken =
      signV4(withToken, {"AKID", "secret", "the token"}, "eu-west-3", "sts", now);
  EXPECT_NE(signedWithToken.find("Credential=AKID/20130524/eu-west-3/sts/aws4_request,"),
            std::string::npos)
      << signedWithToken;
  EXPECT_NE(signedWithToken.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
            std::string::npos)
      << signedWithToken;
  EXPECT_EQ(signedWithToken.find("the token"), std::string::npos);
  EXPECT_EQ(signedWithToken.find("secret"), std::string::npos);
  ASSERT_EQ(withToken.headers.size(), 3u);
  EXPECT_EQ(withToken.headers[1].second, "20130524T130405Z");
  EXPECT_EQ(withToken.headers[2].second, "the token");

  // Another secret, time or region is another signature.
  SigV4Message again = base;
  EXPECT_NE(signV4(again, {"AKID", "secret2", "the token"}, "eu-west-3", "sts", now),
            signedWithToken);
  again = base;
  EXPECT_NE(signV4(again, {"AKID", "secret", "the token"}, "eu-west-3", "sts", now + 1s),
            signedWithToken);

  SigV4Message anonymous = base;
  EXPECT_EQ(signV4(anonymous, {"", "", ""}, "us-east-1", "s3", now), "");
  EXPECT_EQ(anonymous.headers, base.headers);
}

TEST(SigV4Test, DatesAreWrittenInUtc) {
  EXPECT_EQ(amzDate(kExampleTime), "20130524T000000Z");
  EXPECT_EQ(amzDate(sys_days{std::chrono::year{2030} / 12 / 31} + 23h + 59min + 59s + 999ms),
            "20301231T235959Z");
}

}  // namespace
}  // namespace corvane::s3
