/*
 * Converts records between nlohmann::json values and Qt QVariant trees in both directions,
 * recursing into arrays and objects so nested records convert whole. Scalars map to the nearest
 * type on the other side. A JSON type not listed becomes an invalid QVariant, and a QVariant type
 * not listed becomes its text.
 */
#include "json_variant.h"

QVariant record_to_variant(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return QVariant::fromValue(nullptr);
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned integers stay apart, so a value above INT64_MAX keeps its exact value
      // as a qulonglong.
      return QVariant::fromValue<qlonglong>(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return QVariant::fromValue<qulonglong>(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      QVariantList list;
      for (const auto& e : value)
        list << record_to_variant(e);
      return list;
    }
    case nlohmann::json::value_t::object: {
      QVariantMap map;
      // QVariantMap keeps its keys sorted, so the object's key order is not kept on the Qt side.
      for (auto it = value.begin(); it != value.end(); ++it)
        map.insert(QString::fromStdString(it.key()), record_to_variant(it.value()));
      return map;
    }
    default:
      return QVariant();
  }
}

nlohmann::json variant_to_record(const QVariant& value) {
  // The nullptr variant that record_to_variant makes for JSON null counts as null here, so null
  // comes back as null after a round trip.
  if (!value.isValid() || value.isNull()) return nullptr;
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
      // Every signed integer type widens to long long.
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QVariantList:
    // toList turns each string into a string QVariant, which then takes the default branch as
    // text.
    case QMetaType::QStringList: {
      nlohmann::json arr = nlohmann::json::array();
      for (const QVariant& e : value.toList())
        arr.push_back(variant_to_record(e));
      return arr;
    }
    case QMetaType::QVariantMap: {
      nlohmann::json obj = nlohmann::json::object();
      const QVariantMap m = value.toMap();
      for (auto it = m.begin(); it != m.end(); ++it)
        obj[it.key().toStdString()] = variant_to_record(it.value());
      return obj;
    }
    default:
      // A type with no string conversion gives an empty string here.
      return value.toString().toStdString();
  }
}
