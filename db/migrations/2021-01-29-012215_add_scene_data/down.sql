DROP TABLE scene_assessments;
