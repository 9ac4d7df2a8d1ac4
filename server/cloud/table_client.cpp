/*
 * Sends item reads, item writes and table creation to DynamoDB as JSON calls. The request methods
 * build a JSON body and pass it to call(), which fetches credentials, fills in a JsonCall and lets
 * perform_json_call do the exchange. An error from any of these steps comes back as a CloudError
 * in the Outcome, and get_item also turns the reply text into attributes.
 */
#include "cloud/table_client.hpp"

#include "cloud/attribute_json.hpp"
#include "cloud/http_transport.hpp"
#include "cloud/json_reply.hpp"

namespace zelvane::cloud {

// endpoint_ is resolved from the member config_, since the parameter has been moved from by then.
// This relies on config_ being declared before endpoint_, because members are initialized in
// declaration order.
TableClient::TableClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials)
    : config_(std::move(config)),
      credentials_(std::move(credentials)),
      endpoint_(resolve_endpoint(config_, "DYNAMODB", "dynamodb")) {}

// Credentials are asked for on each call, so a provider can hand out new ones during the client's
// life.
Outcome<std::string> TableClient::call(const char* target, const std::string& body) const {
    auto creds = credentials_->get_credentials();
    if (!creds) return CloudError{ErrorKind::CREDENTIALS, 0, creds.error().code, creds.message()};
    JsonCall call;
    call.endpoint = endpoint_;
    call.json_version = "1.0";
    call.target_prefix = "DynamoDB_20120810";
    // An item is at most 400 KB; its JSON form (binary values in base64) stays well below this.
    call.max_response_bytes = 1 << 20;
    call.sign_service = "dynamodb";
    // Only a pointer is stored, so creds has to stay alive until perform_json_call returns.
    call.credentials = &creds.value();
    return perform_json_call(config_, call, target, body);
}

Outcome<Empty> TableClient::put_item(const PutItemRequest& request) const {
    if (request.table.empty()) return CloudError{ErrorKind::INVALID_ARGUMENT, 0, "", "no table name"};
    nlohmann::json body = {{"TableName", request.table}, {"Item", attribute_map_to_json(request.item)}};
    // The optional fields are sent only when filled, because DynamoDB rejects empty expressions
    // and empty expression maps.
    if (!request.condition_expression.empty()) body["ConditionExpression"] = request.condition_expression;
    if (!request.expression_attribute_names.empty()) {
        body["ExpressionAttributeNames"] = request.expression_attribute_names;
    }
    if (!request.expression_attribute_values.empty()) {
        body["ExpressionAttributeValues"] = attribute_map_to_json(request.expression_attribute_values);
    }
    auto r = call("PutItem", body.dump());
    if (!r) return r.error();
    return Empty{};
}

Outcome<GetItemResult> TableClient::get_item(const std::string& table, const AttributeMap& key,
                                             bool consistent_read) const {
    if (table.empty()) return CloudError{ErrorKind::INVALID_ARGUMENT, 0, "", "no table name"};
    nlohmann::json body = {{"TableName", table}, {"Key", attribute_map_to_json(key)}};
    // Without this field DynamoDB does an eventually consistent read, which can miss an item
    // written just before.
    if (consistent_read) body["ConsistentRead"] = true;
    auto r = call("GetItem", body.dump());
    if (!r) return r.error();
    std::string why;
    const auto j = parse_reply(r.value(), &why);
    if (!j.is_object()) {
        return CloudError{ErrorKind::INVALID_RESPONSE, 200, "", "GetItem reply is " + (why.empty() ? "not JSON" : why)};
    }
    GetItemResult out;
    const auto it = j.find("Item");
    // A key with no item is not an error: DynamoDB leaves out "Item", and the result goes back
    // with found still false.
    if (it == j.end() || it->is_null()) return out;
    why.clear();
    if (!attribute_map_from_json(*it, out.item, why)) {
        return CloudError{ErrorKind::INVALID_RESPONSE, 200, "", "GetItem reply: " + why};
    }
    out.found = true;
    return out;
}

Outcome<Empty> TableClient::create_table(const std::string& table, const std::string& hash_key) const {
    // The extra braces make AttributeDefinitions and KeySchema arrays of one object each, as
    // DynamoDB expects lists there.
    const nlohmann::json body = {{"TableName", table},
                                 {"AttributeDefinitions", {{{"AttributeName", hash_key}, {"AttributeType", "S"}}}},
                                 {"KeySchema", {{{"AttributeName", hash_key}, {"KeyType", "HASH"}}}},
                                 {"BillingMode", "PAY_PER_REQUEST"}};
    auto r = call("CreateTable", body.dump());
    if (!r) return r.error();
    return Empty{};
}

}  // namespace zelvane::cloud
