#include "query/scenes.hpp"

#include "query/sql.hpp"

namespace tavo::query::scenes {
namespace {

template <typename E>
Result<E> read_code(const Row& row, int i) {
    TAVO_TRY(std::int64_t code, row.i64(i));
    return data::from_code<E>(code);
}

}  // namespace

const char* const kSceneColumns =
    "`scenes`.`asset_id`, `scenes`.`scene_id`, `scenes`.`distill_result`, "
    "`scenes`.`distill_rank`, `scenes`.`focus_score_calculation`, `scenes`.`focus_score`, "
    "`scenes`.`context_type`, `scenes`.`image_assessment_score_red`, "
    "`scenes`.`image_assessment_score_grey`, `scenes`.`relative_sharpness_score`, "
    "`scenes`.`scene_ranking_score`, `scenes`.`orientation`";

Result<data::Scene> decode_scene(const Row& row) {
    data::Scene s;
    TAVO_TRY(s.asset_id, row.uuid(0));
    TAVO_TRY(s.scene_id, row.i32(1));
    TAVO_TRY(s.distill_result, read_code<data::DistillFilter>(row, 2));
    TAVO_TRY(s.distill_rank, row.opt_i32(3));
    TAVO_TRY(s.focus_score_calculation, read_code<data::FocusScoreCalculation>(row, 4));
    TAVO_TRY(s.focus_score, row.opt_f32(5));
    TAVO_TRY(s.context_type, read_code<data::ContextType>(row, 6));
    TAVO_TRY(s.image_assessment_score_red, row.opt_f32(7));
    TAVO_TRY(s.image_assessment_score_grey, row.opt_f32(8));
    TAVO_TRY(s.relative_sharpness_score, row.opt_f32(9));
    TAVO_TRY(s.scene_ranking_score, row.opt_f32(10));
    TAVO_TRY(s.orientation, row.opt_text(11));
    return s;
}

Result<std::vector<data::Scene>> for_project(db::Connection& conn, const Uuid& project_id) {
    Sql sql;
    sql << "SELECT " << kSceneColumns
        << " FROM (`scenes` INNER JOIN `assets` ON (`scenes`.`asset_id` = `assets`.`id`)) "
           "WHERE (`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << ")";
    return load<data::Scene>(conn, sql, decode_scene);
}

}  // namespace tavo::query::scenes
