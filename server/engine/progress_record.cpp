// The job-progress cloud record: every change of a job's state or stage is mirrored into one
// item per job of the table "EngineProgress". The program only writes these items.
#include <chrono>

#include <fmt/format.h>

#include "auth/anon_aws_authenticator.hpp"
#include "cloud/table_client.hpp"
#include "engine/engine_progress.hpp"
#include "engine/job_model.hpp"

namespace zelvane {

namespace {
constexpr const char* progress_table = "EngineProgress";
}

// Turns the job's parameters into one map attribute, with the files as a list in the order of
// p.files. Each pointer in p.files is followed without a test, so none may be null. Numbers go out
// as decimal text, as DynamoDB's number type asks: a desired_bin_size of 2.5 is sent as 2.500000.
cloud::AttributeValue JobParams::toDynamo(const JobParams& p) {
    using cloud::AttributeValue;
    cloud::AttributeList files;
    for (const auto& f : p.files) {
        files.push_back(AttributeValue::m(
            {{"download_link", AttributeValue::s(f->downlink_link)}, {"md5_sum", AttributeValue::s(f->md5_sum)}}));
    }
    return AttributeValue::m({
        {"swap_iq", AttributeValue::boolean(p.swap_iq)},
        {"inv_chan_order", AttributeValue::boolean(p.inv_chan_order)},
        {"enable_iq", AttributeValue::boolean(p.enable_iq)},
        {"download_only", AttributeValue::boolean(p.download_only)},
        {"desired_bin_size", AttributeValue::n(fmt::format("{:f}", p.desired_bin_size))},
        {"force_clean", AttributeValue::boolean(p.force_clean)},
        {"limit_num_ffts", AttributeValue::n(fmt::format("{}", p.limit_num_ffts))},
        {"uuid", AttributeValue::s(p.uuid)},
        {"files", AttributeValue::l(std::move(files))},
    });
}

// Rebuilds the whole item on each call, since a DynamoDB put replaces the item under its key and
// would drop attributes left out of it.
void EngineProgress::update_item() {
    using cloud::AttributeValue;
    cloud::PutItemRequest put;
    put.table = progress_table;
    {
        std::lock_guard lock(progress_mutex);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // Stored before the item is built, because the item loads duration again below. A
        // start_time of 1000 and a now of 1090 give a duration of 90 seconds.
        duration.store(now - start_time.load());
        put.item = {
            {"uuid", AttributeValue::s(job.uuid)},
            {"job_params", JobParams::toDynamo(job)},
            {"state", AttributeValue::s(job_state_name(state.load()))},
            {"stage", AttributeValue::s(job_stage_name(stage.load()))},
            {"error_msg", AttributeValue::s(error_msg)},
            {"start_time", AttributeValue::n(fmt::format("{}", start_time.load()))},
            {"duration", AttributeValue::n(fmt::format("{}", duration.load()))},
        };
    }
    // The request is sent with the mutex released: the window keeps reading the record meanwhile.
    const auto client = authenticator ? authenticator->get_dynamodb_client() : nullptr;
    // Without an authenticator or a client nothing is sent, though duration has been refreshed by
    // then.
    if (!client) return;
    const auto out = client->put_item(put);
    // A failed put is logged and not retried; as each call carries the full record, the next one
    // that succeeds makes up for it.
    if (!out) progress_logger->error("Failed to create progress tracking item: {}", out.message());
}

}  // namespace zelvane
