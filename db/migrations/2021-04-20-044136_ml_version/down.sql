DROP TABLE ml_versions;
