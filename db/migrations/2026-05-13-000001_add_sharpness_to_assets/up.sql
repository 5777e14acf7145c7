ALTER TABLE assets ADD COLUMN sobel_score REAL;
ALTER TABLE assets ADD COLUMN laplacian_global REAL;
ALTER TABLE assets ADD COLUMN gradient_coherence REAL;
