#include "platform/cef/values.hpp"

namespace bc::platform::cef {

std::string_view value_type_name(ValueType type) {
    switch (type) {
        case ValueType::null: return "null";
        case ValueType::boolean: return "boolean";
        case ValueType::integer: return "integer";
        case ValueType::real: return "double";
        case ValueType::string: return "string";
        case ValueType::list: return "list";
        case ValueType::dictionary: return "dictionary";
    }
    return "value";
}

RefPtr<Value> Value::make() { return RefPtr<Value>(new Value()); }
RefPtr<Value> Value::make_bool(bool v) {
    auto out = make();
    out->set_bool(v);
    return out;
}
RefPtr<Value> Value::make_int(std::int32_t v) {
    auto out = make();
    out->set_int(v);
    return out;
}
RefPtr<Value> Value::make_string(std::string v) {
    auto out = make();
    out->set_string(std::move(v));
    return out;
}
RefPtr<Value> Value::make_list(List v) {
    auto out = make();
    out->set_list(std::move(v));
    return out;
}
RefPtr<Value> Value::make_dictionary(Dictionary v) {
    auto out = make();
    out->set_dictionary(std::move(v));
    return out;
}

ValueType Value::type() const { return static_cast<ValueType>(m_data.index()); }

template <class T>
bool Value::assign(T v) {
    if (m_read_only) return false;
    m_data = std::move(v);
    return true;
}

bool Value::set_null() { return assign(std::monostate{}); }
bool Value::set_bool(bool v) { return assign(v); }
bool Value::set_int(std::int32_t v) { return assign(v); }
bool Value::set_double(double v) { return assign(v); }
bool Value::set_string(std::string v) { return assign(std::move(v)); }
bool Value::set_list(List v) { return assign(std::move(v)); }
bool Value::set_dictionary(Dictionary v) { return assign(std::move(v)); }

bool Value::get_bool() const {
    const bool* v = std::get_if<bool>(&m_data);
    return v ? *v : false;
}
std::int32_t Value::get_int() const {
    const std::int32_t* v = std::get_if<std::int32_t>(&m_data);
    return v ? *v : 0;
}
double Value::get_double() const {
    const double* v = std::get_if<double>(&m_data);
    return v ? *v : 0.0;
}
std::string Value::get_string() const {
    const std::string* v = std::get_if<std::string>(&m_data);
    return v ? *v : std::string();
}

std::size_t Value::list_size() const {
    const List* v = std::get_if<List>(&m_data);
    return v ? v->size() : 0;
}
RefPtr<Value> Value::list_at(std::size_t index) const {
    const List* v = std::get_if<List>(&m_data);
    if (!v || index >= v->size()) return nullptr;
    return (*v)[index];
}
RefPtr<Value> Value::dict_get(std::string_view key) const {
    const Dictionary* v = std::get_if<Dictionary>(&m_data);
    if (!v) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : it->second;
}
std::int32_t Value::dict_int(std::string_view key) const {
    auto v = dict_get(key);
    return v ? v->get_int() : 0;
}
bool Value::dict_bool(std::string_view key) const {
    auto v = dict_get(key);
    return v ? v->get_bool() : false;
}

}  // namespace bc::platform::cef
