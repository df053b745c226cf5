#include "plugins/files/search/commands.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::files::search {

using types::search::SearchEventData;

namespace {

struct SearchStore {
    std::mutex mutex;
    // Key -> the running search's cancel flag.
    std::map<std::string, CancelFlag, std::less<>> running;
};

SearchStore& search_store() {
    static SearchStore* const store = new SearchStore();  // lives until exit
    return *store;
}

std::string search_key(const std::string& root, const std::string& query) { return root + "::" + query; }

void search_task(const SearchEmitter& emit, const SearchPacer& pace, const SearchRequest& request,
                 const std::string& key, const CancelFlag& cancel) {
    const SearchSink sink = [&emit, &pace, &cancel](SearchEventData record) {
        emit(record);
        if (pace) pace(*cancel);
    };
    auto outcome = search_stream(request, sink, cancel);
    if (!outcome) {
        if (cancel->load(std::memory_order_acquire)) {
            emit(SearchEventData(SearchEventData::Cancelled{request.root_path_text, request.query}));
        } else {
            emit(SearchEventData(SearchEventData::Error{outcome.error(), request.root_path_text, request.query}));
            emit(SearchEventData(SearchEventData::Finished{request.root_path_text, request.query}));
        }
    } else {
        emit(SearchEventData(SearchEventData::Finished{request.root_path_text, request.query}));
    }
    SearchStore& store = search_store();
    std::lock_guard lock(store.mutex);
    // After a stop and a quick restart the key holds the new search: only
    // this search's own entry is removed.
    if (auto it = store.running.find(key); it != store.running.end() && it->second == cancel) {
        store.running.erase(it);
    }
}

}  // namespace

SearchEventData start_search(SearchEmitter emit, SearchRequest request, SearchPacer pace) {
    request.root_path_text = request.root;
    const std::string key = search_key(request.root, request.query);
    SearchEventData started(SearchEventData::Started{request.root, request.query});
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    SearchStore& store = search_store();
    {
        std::lock_guard lock(store.mutex);
        if (store.running.contains(key)) {
            emit(SearchEventData(
                SearchEventData::Error{"Поиск уже выполняется для '" + key + "'", request.root, request.query}));
            return started;
        }
        // Registered before the task runs, so that a task that ends at once
        // removes its own entry and a stop right after the start finds it.
        store.running.emplace(key, cancel);
    }
    auto shared_emit = std::make_shared<SearchEmitter>(std::move(emit));
    (void)runtime::Runtime::current().spawn_blocking(
        [shared_emit, pace = std::move(pace), request = std::move(request), key, cancel]() {
            search_task(*shared_emit, pace, request, key, cancel);
        });
    (*shared_emit)(started);
    return started;
}

SearchEventData stop_search(const SearchEmitter& emit, const std::string& root, const std::string& query) {
    SearchStore& store = search_store();
    std::lock_guard lock(store.mutex);
    const std::string key = search_key(root, query);
    if (auto it = store.running.find(key); it != store.running.end()) {
        it->second->store(true, std::memory_order_release);
        store.running.erase(it);
        emit(SearchEventData(SearchEventData::Cancelled{root, query}));
    } else {
        emit(SearchEventData(SearchEventData::Finished{root, query}));
    }
    return SearchEventData(SearchEventData::Cancelled{root, query});
}

namespace testing {

std::size_t running_searches() {
    SearchStore& store = search_store();
    std::lock_guard lock(store.mutex);
    return store.running.size();
}

}  // namespace testing

}  // namespace bc::plugins::files::search
