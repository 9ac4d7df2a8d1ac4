// The collection key: made once per collection, kept in the one collection-records table (keyed
// by collection_id) and found again through the ".uuid" file; the resume code from the checkpoint.
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "auth/anon_aws_authenticator.hpp"
#include "checkpoint_generated.h"
#include "cloud/table_client.hpp"
#include "cloud/zdc_cloud_item.hpp"
#include "data/atomic_file.hpp"
#include "data/collection_files.hpp"
#include "data/file_naming.hpp"
#include "engine/engine.hpp"

namespace zelvane {

namespace {

// Both look-ups go by collection_id alone. The uuid is an ordinary attribute of the item, compared
// only after the item has been fetched.
cloud::AttributeMap collection_key(const std::string& collection_id) {
    return {{"collection_id", cloud::AttributeValue::s(collection_id)}};
}

// Accepts the 8-4-4-4-12 layout, with dashes at indexes 8, 13, 18 and 23 and lower-case hex digits
// elsewhere. The version and variant digits are not checked.
bool is_uuid_text(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The key, IV and uuid of a stored record; they are taken together or not at all.
void adopt_record(const cloud::AttributeMap& item, std::string& uuid, AesKey& key, AesIv& iv) {
    const auto u = item.find("uuid");
    const auto m = item.find("metadata");
    if (u == item.end() || m == item.end() || !is_uuid_text(u->second.get_s())) {
        throw std::runtime_error("Collection record lacks its uuid or metadata");
    }
    // Decoding goes into locals, so a failure leaves the caller's uuid, key and IV as they were.
    AesKey k{};
    AesIv v{};
    try {
        cloud::key_iv_from_dynamo(m->second.get_m(), k, v);
    } catch (const std::exception&) {
        throw std::runtime_error("Collection record holds no usable encryption key and IV");
    }
    uuid = u->second.get_s();
    key = k;
    iv = v;
}

}  // namespace

// Null when there is no authenticator. The callers test for it and report "no table client"
// instead of using the pointer.
std::shared_ptr<cloud::TableClient> Engine::table_client() {
    return authenticator ? authenticator->get_dynamodb_client() : nullptr;
}

// Writes a checkpoint that holds nothing but its kind.
void save_simple_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& metadata,
                            std::uint8_t kind, const std::shared_ptr<spdlog::logger>& logger) {
    logger->debug("save_simple_checkpoint start");
    flatbuffers::FlatBufferBuilder builder;
    fb::chk::CheckpointBuilder root(builder);
    // The kind arrives as an unsigned byte but is stored signed: 254 becomes -2 and 255 becomes
    // -1, the values get_stage_from_checkpoint switches on.
    root.add_kind(static_cast<fb::chk::CheckpointKind>(static_cast<std::int8_t>(kind)));
    builder.Finish(root.Finish());
    write_checkpoint_file(directory, metadata, builder, logger);
}

// The step is kept for the resume code, which uses it only to choose a log message. Finalisation
// is resumed from its start whatever the step.
void save_finalize_checkpoint(const std::string& directory, const std::shared_ptr<ZDCMetadata>& metadata,
                              std::uint8_t step, const std::shared_ptr<spdlog::logger>& logger) {
    logger->debug("save_finalize_checkpoint start");
    flatbuffers::FlatBufferBuilder builder;
    // FlatBuffers can't build one table inside another, so the nested table must be finished
    // before the CheckpointBuilder is opened.
    const auto finalize = fb::chk::CreateFinalizeCheckpoint(builder, step);
    fb::chk::CheckpointBuilder root(builder);
    root.add_kind(fb::chk::CheckpointKind::Finalize);
    root.add_finalize(finalize);
    builder.Finish(root.Finish());
    write_checkpoint_file(directory, metadata, builder, logger);
}

// Errors are returned, not thrown, because the caller has to tell a record that already exists
// from a real failure.
cloud::Outcome<cloud::Empty> Engine::put_collection_item(const std::shared_ptr<ZDCMetadata>& metadata) {
    const auto client = table_client();
    if (!client) return cloud::CloudError{cloud::ErrorKind::Credentials, 0, "", "no table client"};
    cloud::AttributeMap details;
    cloud::zdc_to_dynamo(*metadata, details);
    cloud::PutItemRequest put;
    put.table = collections_table;
    put.item = {{"uuid", cloud::AttributeValue::s(metadata->uuid)},
                {"collection_id", cloud::AttributeValue::s(metadata->basename)},
                {"metadata", cloud::AttributeValue::m(std::move(details))}};
    // Makes the put create-only, so a stored key is never overwritten by this call. If two jobs
    // race on one collection, one put succeeds and the other gets ConditionalCheckFailed, then
    // adopts the winner's key.
    put.condition_expression = "attribute_not_exists(collection_id)";
    return client->put_item(put);
}

// Settles the collection's key in a fixed order: table record, ".zdc" file, ".uuid" file,
// checkpoint. A job killed before the ".uuid" file exists starts over on the next run, finds its
// put refused, and takes the key already in the table.
void Engine::gen_and_save_encryption_key(const std::shared_ptr<ZDCMetadata>& metadata) {
    logger->debug("Engine::gen_and_save_encryption_key()");
    std::string job_id;
    {
        // The lock covers only the copy of the id, so it isn't held during the table requests and
        // disk writes below.
        std::lock_guard lock(progress_mutex);
        job_id = job.collection_id;
    }
    // Without this check a key could be stored under the id of a collection other than the job's.
    if (metadata->basename != job_id) throw std::runtime_error("Collection ID mismatch: job vs new");
    // These fresh values are provisional: if the table already has a record for this id,
    // adopt_record replaces them. The uuid isn't made here; the record must arrive with one.
    if (!key_source(metadata->encryption_key, metadata->encryption_iv)) {
        throw std::runtime_error("Failed to generate the collection key");
    }
    const std::string& id = metadata->basename;
    const auto put = put_collection_item(metadata);
    if (put) {
        logger->info("Saved .zdc details to DynamoDB");
    } else if (put.kind() == cloud::ErrorKind::ConditionalCheckFailed) {
        logger->info("Collection {} already exists in DynamoDB {}", id, collections_table);
        const auto client = table_client();
        if (!client) {
            logger->error("GetItem {} from {} failed: {}", id, collections_table, "no table client");
            throw std::runtime_error("Failed to get existing .zdc details from DynamoDB: failed request");
        }
        const auto got = client->get_item(collections_table, collection_key(id));
        if (!got) {
            logger->error("GetItem {} from {} failed: {}", id, collections_table, got.message());
            throw std::runtime_error("Failed to get existing .zdc details from DynamoDB: failed request");
        }
        if (!got.value().found) {
            logger->error("GetItem {} from {} failed: item not found", id, collections_table);
            throw std::runtime_error("Failed to get existing .zdc details from DynamoDB: not found");
        }
        // The stored record wins whole: its key, IV and uuid belong together.
        adopt_record(got.value().item, metadata->uuid, metadata->encryption_key, metadata->encryption_iv);
        logger->trace("encryption key and IV existed in DynamoDB for {} already", id);
    } else {
        // Any other put error ends the call before anything has been written to disk.
        logger->error("Failed to put {} in {}: {}", id, collections_table, put.message());
        throw std::runtime_error("Failed to save .zdc details to DynamoDB");
    }
    // Has to come after the put and any adoption, when the record's uuid, key and IV are final.
    if (!write_collection_details(prep_dir, metadata, logger, true)) {
        throw std::runtime_error("Failed to save .zdc details to disk");
    }
    const std::string path = uuid_path(prep_dir, id);
    // The key-stored checkpoint written next relies on it.
    if (!replace_file_atomically(path, metadata->uuid.data(), metadata->uuid.size(), DirectorySync::YES)) {
        logger->error("Failed to open uuid file for writing: {}", path);
        throw std::runtime_error("Failed to save uuid to disk");
    }
    // 254 is -2 as a signed byte, the kind logged as "Resuming PrepZdc". It is written last, so
    // finding it means the steps before it had succeeded.
    save_simple_checkpoint(prep_dir, metadata, 254, logger);
    logger->debug("Engine::gen_and_save_encryption_key() complete");
}

// Returns false only when there is no ".uuid" file, which the caller takes as a fresh start. Other
// failures throw, so a failed table request isn't mistaken for a new collection. The outputs are
// set only on success.
bool Engine::load_existing_encryption_key(const std::string& directory, const std::string& collection_id,
                                          std::string& uuid, AesKey& key, AesIv& iv) {
    logger->debug("Engine::load_existing_encryption_key()");
    const std::string path = uuid_path(directory, collection_id);
    if (!std::filesystem::exists(path)) {
        logger->info("UUID file does not exist: {}", path);
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        logger->error("Failed to open uuid file for reading: {}", path);
        throw std::runtime_error("Failed to load uuid from disk");
    }
    std::string file_uuid;
    // The file is written as the bare 36 characters, and getline also accepts a closing newline.
    // An empty file leaves an empty string, which the next check refuses.
    std::getline(in, file_uuid);
    if (!is_uuid_text(file_uuid)) throw std::runtime_error(fmt::format("Invalid uuid in {}", path));
    logger->debug("Querying for {} in {}", file_uuid, collections_table);
    const auto client = table_client();
    if (!client) {
        logger->error("GetItem {} from {} failed: {}", file_uuid, collections_table, "no table client");
        throw std::runtime_error("Failed to get existing .zdc details from DynamoDB: failed request");
    }
    const auto got = client->get_item(collections_table, collection_key(collection_id));
    if (!got) {
        logger->error("GetItem {} from {} failed: {}", file_uuid, collections_table, got.message());
        throw std::runtime_error("Failed to get existing .zdc details from DynamoDB: failed request");
    }
    if (!got.value().found) {
        logger->error("GetItem {} from {} failed: item not found", file_uuid, collections_table);
        throw std::runtime_error("Failed to get existing .zdc details from DynamoDB: not found");
    }
    std::string stored_uuid;
    AesKey k{};
    AesIv v{};
    adopt_record(got.value().item, stored_uuid, k, v);
    // Another uuid means the table's record is not the one this directory was prepared with, so
    // its key may not fit the files here.
    if (stored_uuid != file_uuid) {
        throw std::runtime_error(
            fmt::format("The collection record of {} belongs to another uuid than {}", collection_id, path));
    }
    uuid = stored_uuid;
    key = k;
    iv = v;
    logger->trace("Loaded existing encryption key and IV from DynamoDB for {}", collection_id);
    logger->debug("Engine::load_existing_encryption_key() complete");
    return true;
}

// Returns the stage to resume, or no_checkpoint to start over. The record passed in must carry the
// request's basename; on a resume the pointer is replaced by the stored record. When it starts
// over after the key was found, the request's record stays but already holds the stored uuid, key
// and IV.
std::int32_t Engine::get_stage_from_checkpoint(std::shared_ptr<ZDCMetadata>& metadata) {
    logger->debug("Engine::get_stage_from_checkpoint()");
    const std::string id = get_collection_id();
    std::string uuid;
    AesKey key{};
    AesIv iv{};
    // Finalisation moves the ".uuid" file to the public directory: a job killed after that still
    // finds its key there, and resumes finalisation.
    const std::string uuid_dir = std::filesystem::exists(uuid_path(prep_dir, id)) ? prep_dir : public_dir;
    if (!load_existing_encryption_key(uuid_dir, id, uuid, key, iv)) {
        logger->info("Failed to load existing encryption key, start over");
        return no_checkpoint;
    }
    // load_checkpoint_file is given no key of its own, only this record, so the stored values go
    // in first.
    metadata->uuid = uuid;
    metadata->encryption_key = key;
    metadata->encryption_iv = iv;
    // FlatBuffers tables are read in place, so this buffer must stay alive and unchanged while chk
    // is in use.
    std::vector<std::uint8_t> plain;
    const fb::chk::Checkpoint* chk = load_checkpoint_file(prep_dir, metadata, plain, logger);
    if (chk == nullptr) {
        logger->info("No chkpt found. Starting from beginning");
        logger->debug("Engine::get_stage_from_checkpoint() complete");
        return no_checkpoint;
    }
    const auto kind = static_cast<std::int8_t>(chk->kind());
    // Checkpoints without a finalize table count as step 0.
    const int step = chk->finalize() != nullptr ? chk->finalize()->step() : 0;
    // Finalisation re-runs from its start, so it needs the record as stages TWO and THREE left
    // it: the prep copy, which finalisation never rewrites (the clear public copy carries the
    // public index hashes instead).
    if (kind == 3 && (step == 1 || step == 2)) {
        logger->info("Finalize chkpt found with zdc in clear");
    } else {
        logger->debug("Finalize chkpt found with zdc encrypted");
    }
    const auto collection = load_collection_details(zdc_path(prep_dir, id), logger, key.data(), iv.data());
    // A ".zdc" file that can't be loaded leads to a fresh start, unlike a loaded one with the
    // wrong id, which throws below.
    if (!collection || !collection->metadata) {
        logger->error("Failed to load .zdc file");
        return no_checkpoint;
    }
    if (collection->metadata->basename != metadata->basename) {
        throw std::runtime_error("Collection ID mismatch: chkpt vs new");
    }
    // Only the caller's pointer changes: other holders of the request's record keep the old
    // object. Reading a record from its FlatBuffers bytes leaves the key and IV zero, so the
    // values from the table are set again.
    metadata = collection->metadata;
    metadata->uuid = uuid;
    metadata->encryption_key = key;
    metadata->encryption_iv = iv;
    std::int32_t code = 0;
    // The code returned equals the kind, while the log counts stages from one: kind 2 logs "step
    // 3" and returns 2. The negative kinds stand for the work before the first stage.
    switch (kind) {
        case 0:
            logger->info("chkpt found. Resuming step 1");
            code = 0;
            break;
        case 1:
            logger->info("chkpt found. Resuming step 2");
            code = 1;
            break;
        case 2:
            logger->info("chkpt found. Resuming step 3");
            code = 2;
            break;
        case 3:
            logger->info("chkpt found. Resuming step 4");
            code = 3;
            break;
        case -2:
            logger->info("chkpt found. Resuming PrepZdc");
            code = -2;
            break;
        case -1:
            logger->info("chkpt found. Resuming InitZdc");
            code = -1;
            break;
        // An unknown kind throws instead of returning no_checkpoint, so it is never taken for a
        // fresh start.
        default: throw std::runtime_error("Impossible condition");
    }
    logger->debug("Engine::get_stage_from_checkpoint() complete");
    return code;
}

}  // namespace zelvane
