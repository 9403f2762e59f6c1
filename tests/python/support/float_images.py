"""Float32 test images holding the values that arithmetic gets wrong most easily."""

import numpy as np


def random_image(seed, rows=47, cols=71, special_share=0.01):
    """Grey levels and negatives, with a share of huge, subnormal, infinite and NaN values."""
    rng = np.random.default_rng(seed)
    image = rng.uniform(-300, 300, size=(rows, cols)).astype(np.float32)
    specials = np.array([3e38, -3e38, 1e-42, np.inf, -np.inf, np.nan], dtype=np.float32)
    where = rng.random((rows, cols)) < special_share
    image[where] = rng.choice(specials, size=where.sum())
    return image


def awkward_image(seed, rows, cols, nonfinite_share):
    """Signed zeros, subnormals, tiny and huge magnitudes and grey levels, with a share of infinities and NaN."""
    rng = np.random.default_rng(seed)
    finite = np.array(
        [0.0, -0.0, 1e-45, -1e-45, -1e-39, 2.0**-70, 1.0, -1.0, 2.0, 0.5, 3e38, -3e38, 1e20, 1.7e19], dtype=np.float32
    )
    image = rng.uniform(0, 255, size=(rows, cols)).astype(np.float32)
    where = rng.random((rows, cols)) < 0.5
    image[where] = rng.choice(finite, size=where.sum())
    where = rng.random((rows, cols)) < nonfinite_share
    image[where] = rng.choice(np.array([np.inf, -np.inf, np.nan], dtype=np.float32), size=where.sum())
    return image
