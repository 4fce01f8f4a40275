// Records move between the engine (JSON) and the user interface (QVariant maps and lists).
#pragma once

#include <QVariant>
#include <nlohmann/json.hpp>

// Objects become QVariantMaps, arrays QVariantLists, null a null QVariant.
QVariant record_to_variant(const nlohmann::json& value);
// The reverse; values of other types are written as their text.
nlohmann::json variant_to_record(const QVariant& value);
