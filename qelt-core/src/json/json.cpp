#include "json/json.hpp"

namespace qelt_core::json::detail {

void write_json_value(Writer& w, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: w.null(); return;
        case Value::Kind::Bool: w.boolean(*v.as_bool()); return;
        case Value::Kind::U64: w.u64(*v.as_u64()); return;
        case Value::Kind::I64: w.i64(*v.as_i64()); return;
        case Value::Kind::F64: w.f64(*v.as_f64()); return;
        case Value::Kind::String: w.string(*v.as_string()); return;
        case Value::Kind::Array:
            w.begin_array();
            for (const auto& item : *v.as_array()) {
                w.element();
                write_json_value(w, item);
            }
            w.end_array();
            return;
        case Value::Kind::Object:
            w.begin_object();
            for (const auto& [key, item] : *v.as_object()) {
                w.key(key);
                write_json_value(w, item);
            }
            w.end_object();
            return;
    }
}

}  // namespace qelt_core::json::detail
