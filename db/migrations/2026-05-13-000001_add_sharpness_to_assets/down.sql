ALTER TABLE assets DROP COLUMN gradient_coherence;
ALTER TABLE assets DROP COLUMN laplacian_global;
ALTER TABLE assets DROP COLUMN sobel_score;
