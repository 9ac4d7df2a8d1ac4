/*
 * Builds a Tag from the attribute map of a DynamoDB item. Numbers are held as text in such a map,
 * so each one is fetched as a string and converted to the type of its field. The values the
 * constructor takes are read first and the others are assigned afterwards; an exception at any
 * point means that no tag is returned.
 */
#include "cloud/tag_cloud_item.hpp"

#include <string>

#include "cloud/zdc_cloud_item.hpp"

namespace zelvane::cloud {

namespace {
// The reference points into the map, so it is valid only as long as the item is.
const std::string& s_at(const AttributeMap& m, const char* name) { return m.at(name).get_s(); }
const std::string& n_at(const AttributeMap& m, const char* name) { return m.at(name).get_n(); }
}  // namespace

std::shared_ptr<Tag> tag_from_dynamo(const AttributeMap& item, const bool& inflate,
                                     const std::shared_ptr<spdlog::logger>& logger) {
    // Read in this order: the first attribute that fails decides the error.
    const BoundsBox bounds = bounds_from_dynamo(item.at("tag_bounds").get_m());
    const std::uint64_t created = std::stoul(n_at(item, "created_at_ms"));
    const std::string description = s_at(item, "description");
    const std::string username = s_at(item, "username");
    const std::int64_t secondary = std::stoll(n_at(item, "secondary_id"));
    const std::int64_t primary = std::stoll(n_at(item, "primary_id"));
    const std::string collect = s_at(item, "collect_id");
    const std::string backend = s_at(item, "backend_name");
    const std::string uuid = s_at(item, "uuid");
    // primary goes before secondary here, the reverse of the read order. Both are std::int64_t, so
    // the compiler would not notice a swap.
    auto tag = std::make_shared<Tag>(uuid, backend, collect, bounds, primary, secondary, username, description,
                                     created);
    if (inflate) {
        logger->critical("Tag::fromDynamo inflate not implemented");
        tag->spectrum_bounds.assignValues(bounds_from_dynamo(item.at("spectrum_bounds").get_m()));
        tag->direction = std::stoi(n_at(item, "direction"));
    }
    // These are required whatever the value of inflate.
    tag->updated_at_ms = std::stoul(n_at(item, "updated_at_ms"));
    tag->deleted_at_ms = std::stoul(n_at(item, "deleted_at_ms"));
    tag->version = std::stoi(n_at(item, "version"));
    tag->up_votes = std::stoul(n_at(item, "up_votes"));
    tag->down_votes = std::stoul(n_at(item, "down_votes"));
    tag->net_votes = std::stol(n_at(item, "net_votes"));  // as stored, not recomputed
    return tag;
}

}  // namespace zelvane::cloud
