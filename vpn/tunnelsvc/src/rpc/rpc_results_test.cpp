// Answer shapes, PEM rows and number arguments of the RPC functions.
#include "tunnelsvc/src/rpc/rpc_results.h"

#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_global.h"

#include "ssl/test_pki.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace vpncrpc;
using zanto::tinydb::TINYDB_INT;
using zanto::tinydb::TINYDB_STRING;

namespace {

using Rows = std::vector<std::pair<uint32_t, std::string>>;

// Each test builds into result_, which TearDown frees; a test that builds twice frees the first
// set itself before reusing result_.
class RpcResultsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The database is process-wide, so one made earlier in the process is reused rather than
        // initialised again.
        if (!tinydb_get_database())
            tinydb_init("rpc results test seed 23", nullptr);
    }
    void TearDown() override { tinydb_result_free(result_); }

    // Walks the set's linked rows and pairs each row's int cell with its string cell.
    Rows rows() const
    {
        Rows out;
        for (auto* row = result_->firstRow; row != nullptr; row = row->next)
            out.emplace_back(row->cells()[0].intValue, row->cells()[1].getString());
        return out;
    }

    tinydb_result* result_ = nullptr;
};

// Reads the first PEM certificate of the file. It answers null when the file cannot be opened or
// read, and the caller frees the result with X509_free.
X509* loadCert(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

TEST_F(RpcResultsTest, PairAndLinesShapes)
{
    ASSERT_EQ(createResult(&result_, 1, 7), 0);
    EXPECT_EQ(result_->flags, 3u);
    ASSERT_EQ(result_->columnCount, 2);
    EXPECT_STREQ(result_->headers[0].name, "result1");
    EXPECT_STREQ(result_->headers[1].name, "result2");
    EXPECT_EQ(result_->headers[0].type, TINYDB_INT);
    EXPECT_EQ(result_->headers[1].type, TINYDB_INT);
    ASSERT_EQ(result_->rowCount, 1);
    EXPECT_EQ(result_->firstRow->cells()[0].intValue, 1u);
    EXPECT_EQ(result_->firstRow->cells()[1].intValue, 7u);
    // Freed here because createResultE next overwrites result_; TearDown then frees only the
    // second set.
    tinydb_result_free(result_);

    ASSERT_EQ(createResultE(&result_), 0);
    EXPECT_EQ(result_->flags, 3u);
    ASSERT_EQ(result_->columnCount, 2);
    EXPECT_STREQ(result_->headers[0].name, "resultInt");
    EXPECT_STREQ(result_->headers[1].name, "resultString");
    EXPECT_EQ(result_->headers[0].type, TINYDB_INT);
    EXPECT_EQ(result_->headers[1].type, TINYDB_STRING);
    EXPECT_EQ(result_->rowCount, 0);
    // Rows keep the order they were added in, and an empty text stays an empty row.
    addLineE(&result_, 5, "five");
    addLineE(&result_, 0, "");
    EXPECT_EQ(rows(), (Rows{{5, "five"}, {0, ""}}));
}

// The rows of a chain, joined, are the PEM text openssl itself writes for each certificate.
TEST_F(RpcResultsTest, PemRowsEqualOpensslOutput)
{
    const auto& pki = zt::test::testPki();
    std::string expected;
    ASSERT_EQ(createResultE(&result_), 0);
    for (const std::string& path : {pki.serverCert, pki.caCert}) {
        // The expected text is what the openssl command prints for the same file, appended in the
        // same order as the rows.
        expected += zt::test::runOrFail({"openssl", "x509", "-in", path});
        X509* cert = loadCert(path);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(addCertToResult(&result_, cert), 0);
        X509_free(cert);
    }
    std::string joined;
    for (const auto& [n, text] : rows()) {
        // Each row's number equals its text length, stays below the buffer size and ends in a
        // newline, so no PEM line was split across rows.
        EXPECT_EQ(n, text.size()) << text;
        EXPECT_LT(n, static_cast<uint32_t>(kPemLineBuffer));
        EXPECT_EQ(text.back(), '\n');
        joined += text;
    }
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(rows().front().second, "-----BEGIN CERTIFICATE-----\n");
}

TEST_F(RpcResultsTest, CertificateThatCannotBeWrittenIs102)
{
    ASSERT_EQ(createResultE(&result_), 0);
    EXPECT_EQ(certToMem(nullptr), nullptr);
    // A null certificate gives 102 before any row is written, so the set stays empty but usable.
    EXPECT_EQ(addCertToResult(&result_, nullptr), 102);
    EXPECT_EQ(result_->rowCount, 0);
}

TEST(RpcArguments, NumbersScanAsPrintfConversionsRead)
{
    struct Case {
        const char* text;
        bool intOk;
        int intValue;
        bool unsignedOk;
        uint32_t unsignedValue;
    };
    // Each case gives the text, then whether scanInt accepts it and the value it reads, then the
    // same for scanUnsigned. "0x10" reads 0 because scanning stops at the x.
    const Case cases[] = {
        {"0", true, 0, true, 0},
        {"42", true, 42, true, 42},
        {"  7", true, 7, true, 7},
        {"+3", true, 3, true, 3},
        {"-5", true, -5, false, 0},
        {"12abc", true, 12, true, 12}, // as sscanf: what follows the digits is left
        {"2147483647", true, 2147483647, true, 2147483647u},
        {"2147483648", false, 0, true, 2147483648u},
        {"-2147483648", true, -2147483647 - 1, false, 0},
        {"4294967295", false, 0, true, 4294967295u},
        {"4294967296", false, 0, false, 0},
        {"99999999999999999999999", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"abc", false, 0, false, 0},
        {"-", false, 0, false, 0},
        {"+-1", false, 0, false, 0},
        {"0x10", true, 0, true, 0},
    };
    for (const Case& c : cases) {
        int i = -99;
        uint32_t u = 99;
        EXPECT_EQ(scanInt(c.text, i), c.intOk) << c.text;
        if (c.intOk) {
            EXPECT_EQ(i, c.intValue) << c.text;
        }
        EXPECT_EQ(scanUnsigned(c.text, u), c.unsignedOk) << c.text;
        if (c.unsignedOk) {
            EXPECT_EQ(u, c.unsignedValue) << c.text;
        }
    }
    int i = 0;
    // Null text is refused before any scanning.
    EXPECT_FALSE(scanInt(nullptr, i));
}

} // namespace
