#pragma once

// For tests: an executor that runs every statement on a real one and keeps
// what was sent, so a test can tell which statements a handler ran, how
// many and in which order.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::mutations::testing {

class RecordingExecutor : public connection::DbExecutor {
public:
    struct Sent {
        std::string sql;
        connection::Params params;
    };

    explicit RecordingExecutor(connection::DbExecutor& inner) : m_inner(inner) {}

    // Every statement in the order sent; batches too, without parameters.
    std::vector<Sent> sent;

    // How many statements contain `part` in their text.
    std::size_t count(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& s : sent) n += s.sql.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    // The first line of each statement, whitespace at its start dropped:
    // short enough to compare whole lists in a test.
    std::vector<std::string> heads() const {
        std::vector<std::string> out;
        for (const auto& s : sent) {
            const auto from = s.sql.find_first_not_of(" \n\t");
            const std::string_view text =
                from == std::string::npos ? std::string_view() : std::string_view(s.sql).substr(from);
            out.emplace_back(text.substr(0, text.find('\n')));
        }
        return out;
    }

protected:
    Result<connection::Rows> do_query_rows(std::string_view sql, const connection::Params& params) override {
        sent.push_back({std::string(sql), params});
        return m_inner.query_rows(sql, params);
    }
    Result<void> do_execute_batch(std::string_view sql) override {
        sent.push_back({std::string(sql), {}});
        return m_inner.execute_batch(sql);
    }

private:
    connection::DbExecutor& m_inner;
};

}  // namespace bc::plugins::db::mutations::testing
