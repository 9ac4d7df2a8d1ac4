#pragma once

#include <map>
#include <memory>
#include <string>

#include "cloud/attribute_value.hpp"
#include "cloud/client_configuration.hpp"
#include "cloud/credentials.hpp"
#include "cloud/outcome.hpp"

namespace zelvane::cloud {

struct PutItemRequest {
    std::string table;
    AttributeMap item;
    // Optional condition; its failure gives ErrorKind::CONDITIONAL_CHECK_FAILED.
    std::string condition_expression;
    std::map<std::string, std::string> expression_attribute_names;  // "#n" -> name
    AttributeMap expression_attribute_values;                       // ":v" -> value
};

struct GetItemResult {
    bool found = false;
    AttributeMap item;
};

// The table service (DynamoDB, JSON 1.0). Safe to share between threads.
class TableClient {
public:
    TableClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials);

    Outcome<Empty> put_item(const PutItemRequest& request) const;
    Outcome<GetItemResult> get_item(const std::string& table, const AttributeMap& key,
                                    bool consistent_read = true) const;
    // Creates a pay-per-request table with a string hash key (used by set-up tools and tests).
    Outcome<Empty> create_table(const std::string& table, const std::string& hash_key) const;

    const ClientConfiguration& config() const { return config_; }

private:
    Outcome<std::string> call(const char* target, const std::string& body) const;

    ClientConfiguration config_;
    std::shared_ptr<CredentialsProvider> credentials_;
    std::string endpoint_;
};

}  // namespace zelvane::cloud
